#!/usr/bin/env bash
# Sets up, builds and starts the daemon for this machine (arguments go to quarnd).
# Serve options without --relay start a local-only daemon; a command word runs as given.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release
args=("$@")
if [ ${#args[@]} -eq 0 ] || [[ "${args[0]}" == -* ]]; then
  relay=no
  for a in "${args[@]}"; do
    [ "$a" = "--relay" ] && relay=yes
  done
  [ "$relay" = no ] && args+=(--no-relay)
fi
exec build/release/quarnd "${args[@]}"
