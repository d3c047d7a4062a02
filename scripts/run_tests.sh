#!/usr/bin/env bash
# Runs every test of the release tree as scripts/build.sh last built it.
set -euo pipefail
cd "$(dirname "$0")/.."
# Most tests wait on daemons, timers and the network rather than compute: four jobs per core
# keep a small machine busy. Past 16 the CPU-heavy ones only slow each other down.
jobs=$(( $(nproc) * 4 ))
if (( jobs > 16 )); then jobs=16; fi
ctest --test-dir build/release --output-on-failure -j "$jobs" --timeout 300
