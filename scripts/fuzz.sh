#!/usr/bin/env bash
# Builds the fuzz targets with clang-14, libFuzzer, AddressSanitizer and UBSan
# (in build-fuzz) and fuzzes one of them; new inputs are kept in
# build-fuzz/corpus/TARGET, inputs that crash or break a property in
# build-fuzz/crashes/. The committed corpus fuzz/corpus/TARGET seeds the run.
#   ./scripts/fuzz.sh TARGET [SECONDS [libFuzzer options...]]
#   ./scripts/fuzz.sh numbers 600
# Targets: the names in fuzz/CMakeLists.txt. Minimise a grown corpus into the
# committed one with: build-fuzz/fuzz/TARGET_fuzz -merge=1 fuzz/corpus/TARGET build-fuzz/corpus/TARGET
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/setup.sh"
kelu_setup >&2
target=${1:?usage: fuzz.sh TARGET [SECONDS [libFuzzer options...]]}
seconds=${2:-600}
shift $(( $# < 2 ? $# : 2 ))
build="$root/build-fuzz"
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELU_FUZZ=ON -DKELU_TESTS=OFF >/dev/null
cmake --build "$build" --target "${target}_fuzz" -j "$(kelu_jobs)" >/dev/null
mkdir -p "$build/corpus/$target" "$build/crashes"
exec "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -artifact_prefix="$build/crashes/$target-" \
  "$@" "$build/corpus/$target" "$root/fuzz/corpus/$target"
