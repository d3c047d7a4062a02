#!/usr/bin/env bash
# Sets up, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release
# Most tests wait on daemons, timers and the network rather than compute: four jobs per core
# keep a small machine busy.
ctest --test-dir build/release --output-on-failure -j "$(( $(nproc) * 4 ))" --timeout 300
