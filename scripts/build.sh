#!/usr/bin/env bash
# Configures and builds into build/<name> (default "release"); extra arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
name="${1:-release}"; shift || true
# Line tables only (-g1): enough for profiles and sanitizer stacks, and a third less compile time
# than full debug information on a small machine.
# The tests compile in unity batches (each batch's headers parsed once); the daemon's objects
# stay those of the per-file build, which its function order was measured on. The sanitizer
# build serves only the unit tests: everything there compiles in batches.
args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DQUARN_WERROR=ON
      -DQUARN_UNITY_TESTS=ON)
case "$name" in
  asan) args=(-G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DQUARN_SANITIZE=ON -DQUARN_BENCH=OFF -DQUARN_E2E_TESTS=OFF -DQUARN_WERROR=ON
              -DCMAKE_UNITY_BUILD=ON) ;;
esac
if command -v ccache >/dev/null 2>&1; then
  args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "build/$name" "${args[@]}" "$@" >/dev/null
cmake --build "build/$name" -j "$(nproc)"
