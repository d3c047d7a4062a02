#!/usr/bin/env bash
# Configures and builds into build/<name> (default "release"); extra arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
name="${1:-release}"; shift || true
# Line tables only (-g1): enough for profiles and sanitizer stacks, and a third less compile time
# than full debug information on a small machine.
# Everything compiles in unity batches: each batch's headers are parsed, and the templates its
# files share instantiated, once. cmake/quarnd.order is measured on the daemon's objects as
# this build makes them.
args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DQUARN_WERROR=ON
      -DCMAKE_UNITY_BUILD=ON)
case "$name" in
  asan) args=(-G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DQUARN_SANITIZE=ON -DQUARN_BENCH=OFF -DQUARN_E2E_TESTS=OFF -DQUARN_WERROR=ON
              -DCMAKE_UNITY_BUILD=ON) ;;
  # Full debug information: a race report names both threads' lines and where each was created.
  tsan) args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG" -DQUARN_TSAN=ON
              -DQUARN_BENCH=OFF -DQUARN_WERROR=ON -DCMAKE_UNITY_BUILD=ON) ;;
esac
if command -v ccache >/dev/null 2>&1; then
  args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "build/$name" "${args[@]}" "$@" >/dev/null
cmake --build "build/$name" -j "$(nproc)"
