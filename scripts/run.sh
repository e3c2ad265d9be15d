#!/usr/bin/env bash
# Builds kestrum (Release) and runs it with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/setup.sh"
kelu_setup >&2
build="$root/build-release"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELU_TESTS=OFF >/dev/null
cmake --build "$build" --target kestrum -j "$(kelu_jobs)" >/dev/null
exec "$build/tool/kestrum" "$@"
