#!/usr/bin/env bash
# Checks the includes between components against utilitis/src/LAYERS.md;
# builds the library, the tool and every test, and runs the tests; then runs
# them once more under AddressSanitizer and UndefinedBehaviorSanitizer; then
# builds the tree with clang (warnings are errors there too), the benchmark
# programs included (built, not run), under ThreadSanitizer and runs the
# suites that start threads. Every round replays
# the committed fuzz corpora (the tests labelled fuzz).
#   KELU_SKIP_ASAN=1 ./scripts/test.sh   skips the AddressSanitizer round
#   KELU_SKIP_TSAN=1 ./scripts/test.sh   skips the clang ThreadSanitizer round
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/setup.sh"
kelu_setup
jobs=$(kelu_jobs)
# The suites (test labels, one per component) run under ThreadSanitizer: those
# that start threads. A component that starts threads adds its name here.
tsan_suites=(sync thread log TextConv crypto process registry envMgr regex misc)

run_suite() {  # build-dir, cmake options... [-- ctest options...]
  local build=$1; shift
  local options=() tests=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do options+=("$1"); shift; done
  [ $# -gt 0 ] && shift && tests=("$@")
  cmake -S "$root" -B "$build" "${options[@]}" >/dev/null
  cmake --build "$build" -j "$jobs"
  (cd "$build" && ctest -j "$jobs" --output-on-failure --timeout 600 "${tests[@]}")
}

python3 "$root/scripts/check_layers.py" "$root/utilitis/src"
run_suite "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ "${KELU_SKIP_ASAN:-0}" != 1 ]; then
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DKELU_ASAN=ON
fi
if [ "${KELU_SKIP_TSAN:-0}" != 1 ]; then
  labels="^($(IFS='|'; echo "${tsan_suites[*]}"))\$"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/scripts/tsan-suppressions.txt" \
    run_suite "$root/build-tsan" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELU_TSAN=ON -DKELU_BENCH=ON -- -L "$labels"
fi
