#!/usr/bin/env bash
# Builds the fuzz targets with coverage and sanitizers into build/fuzz and runs them all
# at once, each for SECONDS (default 1800), at the lowest priority.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# Each target works in build/fuzz/corpus/<target> (seeded from tests/fuzz/corpus) and logs
# to build/fuzz/logs/<target>.log; a crash or a hang is saved as
# build/fuzz/corpus/<target>-crash-<hash> (or -hang-). To grow the committed corpus:
#   build/fuzz/tests/<target> -merge NEW -limit 300 tests/fuzz/corpus/<target> build/fuzz/corpus/<target>
# then replace tests/fuzz/corpus/<target> with NEW.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-1800}"; shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in tests/fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
scripts/setup.sh
args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_FUZZ=ON -DQUARN_BENCH=OFF -DQUARN_WERROR=ON)
command -v ccache >/dev/null 2>&1 && args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B build/fuzz "${args[@]}" >/dev/null
cmake --build build/fuzz -j "$(nproc)" --target "${targets[@]}"
mkdir -p build/fuzz/logs
pids=()
for t in "${targets[@]}"; do
  mkdir -p "build/fuzz/corpus/$t"
  cp -n "tests/fuzz/corpus/$t"/* "build/fuzz/corpus/$t/" 2>/dev/null || true
  dict=()
  [ -f "tests/fuzz/dict/$t.dict" ] && dict=(-dict "tests/fuzz/dict/$t.dict")
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    nice -n 19 "build/fuzz/tests/$t" -fuzz "build/fuzz/corpus/$t" -seconds "$seconds" -max_len 65536 "${dict[@]}" \
    >"build/fuzz/logs/$t.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "${targets[$i]}: $(tail -n 1 "build/fuzz/logs/${targets[$i]}.log")"
  else
    echo "${targets[$i]}: FAILED, see build/fuzz/logs/${targets[$i]}.log"
    status=1
  fi
done
exit $status
