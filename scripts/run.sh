#!/usr/bin/env bash
# Sets up, builds and runs the daemon (arguments go to quarnd).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release
exec build/release/quarnd "$@"
