#!/usr/bin/env bash
# Builds the ThreadSanitizer tree (build/tsan) and runs the unit tests and the end-to-end tests
# that drive the most threads under it. Every sanitized process, the daemons and relays the
# tests start included, writes its reports to build/tsan/logs/tsan.<pid>; the script lists
# each report's summary line and fails when there is one.
#   scripts/tsan_tests.sh [CTEST_REGEX]     # default: the unit tests and the e2e set below
# Tests that measure memory, descriptors or time may fail under the sanitizer's cost: their
# failures are shown, the reports decide the outcome.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh tsan
logs="$PWD/build/tsan/logs"
rm -rf "$logs"
# Tests run some of their parts as another user, who must be able to write a report too.
mkdir -p -m 1777 "$logs"
# die_after_fork=0: tests fork children that start threads (logging, death tests).
# report_thread_leaks=0: the daemon ends with _exit from whichever thread sees the end first,
# its joinable threads still running; that is no fault.
opts="second_deadlock_stack=1 halt_on_error=0 die_after_fork=0 report_thread_leaks=0 log_path=$logs/tsan"
# Races inside libraries built without the sanitizer go in tests/tsan.supp, and only those.
[ -f tests/tsan.supp ] && opts="suppressions=$PWD/tests/tsan.supp $opts"
export TSAN_OPTIONS="$opts"
# Sanitized processes run several times slower: two jobs per core, and room on the timeout.
jobs=$(( $(nproc) * 2 ))
run() { ctest --test-dir build/tsan -j "$jobs" --timeout 900 --output-on-failure "$@" || true; }
if [ $# -gt 0 ]; then
  run -R "$1"
else
  run -L unit
  run -R '^(Nodes|Paths/Nodes|Shifts/Nodes|Mapping|Forwarding|Sessions|Overlay|HostileNode|CliStreams|BulkOrder)'
fi
shopt -s nullglob
reports=("$logs"/tsan.*)
if [ ${#reports[@]} -eq 0 ]; then
  echo "ThreadSanitizer: no reports"
  exit 0
fi
echo "ThreadSanitizer: reports from ${#reports[@]} processes in $logs:"
grep -h '^SUMMARY: ThreadSanitizer' "${reports[@]}" | sort | uniq -c | sort -rn
exit 1
