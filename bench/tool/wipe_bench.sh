#!/usr/bin/env bash
# Wipes a 256 MiB file with kestrum (6 random passes + ones + zeros = 8
# passes, then renames and deletion) and compares it with two peers on the
# same disk, alternating the three in each round:
#   shred -n 7 -z -u                          (8 passes, then unlink)
#   8 x dd if=/dev/zero bs=1M oflag=direct,sync conv=notrunc, then rm
# Usage: bench/tool/wipe_bench.sh [rounds (3)] [scratch dir on the disk to test]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
rounds=${1:-3}
build="$root/build-bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELU_BENCH=ON -DKELU_TESTS=OFF >/dev/null
cmake --build "$build" --target kestrum -j 4 >/dev/null
kestrum="$build/tool/kestrum"

scratch=$(mktemp -d "${2:-$root}/.wipe-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
size_mib=256
file="$scratch/victim.bin"

make_victim() {
  head -c $((size_mib << 20)) /dev/urandom >"$file"
  sync "$file"
}

calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }

seconds() {  # command...: runs it and prints the wall time in seconds
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  calc "$end - $start"
}

run_kestrum() { "$kestrum" "$file" 6; }
run_shred() { shred -n 7 -z -u "$file"; }
run_dd() {
  local pass
  for pass in 1 2 3 4 5 6 7 8; do
    dd if=/dev/zero of="$file" bs=1M count=$size_mib oflag=direct,sync conv=notrunc status=none
  done
  rm -f "$file"
}

declare -A total=([kestrum]=0 [shred]=0 [dd]=0)
echo "file: $size_mib MiB on $(df --output=source,fstype "$scratch" | tail -1), $rounds rounds"
printf '%-6s %10s %10s %10s\n' round kestrum shred dd
for round in $(seq 1 "$rounds"); do
  declare -A t=()
  # The order rotates from round to round.
  order=(kestrum shred dd)
  shift_by=$(((round - 1) % 3))
  order=("${order[@]:shift_by}" "${order[@]:0:shift_by}")
  for peer in "${order[@]}"; do
    make_victim
    t[$peer]=$(seconds "run_$peer")
    [ ! -e "$file" ] || { echo "$peer left the file behind" >&2; exit 1; }
    total[$peer]=$(calc "${total[$peer]} + ${t[$peer]}")
  done
  printf '%-6s %9.2fs %9.2fs %9.2fs\n' "$round" "${t[kestrum]}" "${t[shred]}" "${t[dd]}"
done
for peer in kestrum shred dd; do
  total[$peer]=$(calc "${total[$peer]} / $rounds")
done
printf '%-6s %9.2fs %9.2fs %9.2fs\n' mean "${total[kestrum]}" "${total[shred]}" "${total[dd]}"
printf 'kestrum / shred = %.2f   kestrum / dd = %.2f\n' \
  "$(calc "${total[kestrum]} / ${total[shred]}")" "$(calc "${total[kestrum]} / ${total[dd]}")"
printf 'throughput of the 8 passes: kestrum %.0f MiB/s, shred %.0f MiB/s, dd %.0f MiB/s\n' \
  "$(calc "8 * $size_mib / ${total[kestrum]}")" "$(calc "8 * $size_mib / ${total[shred]}")" \
  "$(calc "8 * $size_mib / ${total[dd]}")"
