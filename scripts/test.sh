#!/usr/bin/env bash
# Checks the includes between components against utilitis/src/LAYERS.md;
# builds the library, the tool and every test, and runs the tests; then runs
# them once more under AddressSanitizer and UndefinedBehaviorSanitizer.
#   KELU_SKIP_ASAN=1 ./scripts/test.sh   skips the sanitizer round
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/setup.sh"
kelu_setup
jobs=$(kelu_jobs)

run_suite() {  # build-dir, cmake options...
  local build=$1; shift
  cmake -S "$root" -B "$build" "$@" >/dev/null
  cmake --build "$build" -j "$jobs"
  (cd "$build" && ctest -j "$jobs" --output-on-failure --timeout 600)
}

python3 "$root/scripts/check_layers.py" "$root/utilitis/src"
run_suite "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ "${KELU_SKIP_ASAN:-0}" != 1 ]; then
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DKELU_ASAN=ON
fi
