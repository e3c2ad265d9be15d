#!/usr/bin/env bash
# Checks the includes between components against utilitis/src/LAYERS.md;
# builds the library, the tool and every test with g++, and runs the tests;
# then, with clang (warnings are errors there too), runs them once more under
# AddressSanitizer and UndefinedBehaviorSanitizer; then, with clang under
# ThreadSanitizer, builds and runs the suites that start threads and builds
# the benchmark programs (built, not run); the rest of the tree goes through
# clang's checks without being built (scripts/check_unbuilt.py). The first two
# rounds replay the committed fuzz corpora (the tests labelled fuzz). Each
# round prints how long its configure, build and tests took; the last lines
# sum them up.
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

# Each round's times, printed as it ends and again, with the whole command's
# time, when the script stops.
times=()
span() { printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); }
summary() {
  local line
  echo "== times"
  for line in "${times[@]}"; do echo "   $line"; done
  echo "   total: $(span $SECONDS)"
}
trap summary EXIT

run_suite() {  # round-name build-dir cmake-options... [-- ctest-options...] [--targets targets...]
  local name=$1 build=$2; shift 2
  local options=() tests=() targets=()
  local list=options
  while [ $# -gt 0 ]; do
    case $1 in
      --) list=tests ;;
      --targets) list=targets ;;
      *) case $list in
           options) options+=("$1") ;;
           tests) tests+=("$1") ;;
           targets) targets+=("$1") ;;
         esac ;;
    esac
    shift
  done
  local t0=$SECONDS t1 t2 t3
  cmake -S "$root" -B "$build" "${options[@]}" >/dev/null
  t1=$SECONDS
  if [ ${#targets[@]} -gt 0 ]; then
    cmake --build "$build" -j "$jobs" --target "${targets[@]}"
    python3 "$root/scripts/check_unbuilt.py" "$build" "$jobs"
  else
    cmake --build "$build" -j "$jobs"
  fi
  t2=$SECONDS
  local status=0
  (cd "$build" && ctest -j "$jobs" --output-on-failure --timeout 600 "${tests[@]}") || status=$?
  t3=$SECONDS
  times+=("$(printf '%-6s configure %s, build %s, tests %s; round %s' "$name" \
    "$(span $((t1 - t0)))" "$(span $((t2 - t1)))" "$(span $((t3 - t2)))" "$(span $((t3 - t0)))")")
  echo "== ${times[-1]}"
  return $status
}

# The test builds keep line tables only, not the debug information of types
# and variables: enough for the sanitizers' reports and for backtraces, and a
# quarter cheaper to compile at -O2. The library keeps its optimisation (-O1
# under AddressSanitizer, which runs the tests twice as fast as -O0 for a
# little more compile time); the test, replay and benchmark programs' own
# code, most of the tree, is compiled without (-O0 takes a third of -O2's
# time): it only calls into the library.
lines=(-DCMAKE_{C,CXX}_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_{C,CXX}_FLAGS_DEBUG="-O1 -g1"
       -DKELU_PROGRAM_OPTIMIZE=-O0)
clang=(-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14)

python3 "$root/scripts/check_layers.py" "$root/utilitis/src"
run_suite normal "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${lines[@]}"
if [ "${KELU_SKIP_ASAN:-0}" != 1 ]; then
  # clang instruments for the sanitizers in a third of g++'s time.
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite asan "$root/build-asan" "${clang[@]}" -DCMAKE_BUILD_TYPE=Debug -DKELU_ASAN=ON "${lines[@]}"
fi
if [ "${KELU_SKIP_TSAN:-0}" != 1 ]; then
  labels="^($(IFS='|'; echo "${tsan_suites[*]}"))\$"
  # A process that exits while threads run waits atexit_sleep_ms for them
  # (1 s by default): a tenth of that still lets them run on past exit's
  # handlers, and the tests that fork such processes by the dozen stay cheap.
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 atexit_sleep_ms=100 suppressions=$root/scripts/tsan-suppressions.txt" \
    run_suite tsan "$root/build-tsan" "${clang[@]}" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo "${lines[@]}" -DKELU_TSAN=ON -DKELU_BENCH=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
      -- -L "$labels" --targets benchmarks "${tsan_suites[@]/%/_test}"
fi
