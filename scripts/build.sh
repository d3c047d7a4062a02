#!/usr/bin/env bash
# Configures and builds into build/<name> (default "release"); extra arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
name="${1:-release}"; shift || true
args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_WERROR=ON)
case "$name" in
  asan) args=(-G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARN_SANITIZE=ON -DQUARN_BENCH=OFF -DQUARN_E2E_TESTS=OFF -DQUARN_WERROR=ON) ;;
esac
if command -v ccache >/dev/null 2>&1; then
  args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "build/$name" "${args[@]}" "$@" >/dev/null
cmake --build "build/$name" -j "$(nproc)"
