#!/usr/bin/env bash
# Wipes a 256 MiB file with kestrum (6 random passes + ones + zeros = 8
# passes, then renames and deletion) and compares it with its peers on the
# same disk, rotating their order from round to round:
#   shred -n 7 -z -u                                    (8 passes, then unlink)
#   dd1m:   8 x dd bs=1M oflag=direct,sync conv=notrunc, then rm
#   dd4m:   8 x dd bs=4M oflag=direct,sync conv=notrunc, then rm
#   dd4mfs: 8 x dd bs=4M oflag=direct conv=notrunc,fsync (one flush per pass), then rm
#   dd4mts: 8 x dd bs=4M oflag=direct,sync conv=fsync (each pass truncates and
#           writes the file anew), then rm
# dd1m and dd4m keep kestrum's own open flags (direct and synchronous);
# dd4mfs shows what the device takes without synchronous writes; dd4mts is
# the form kestrum's speed is held against (no slower than 1.05 times it).
# Each round times every peer once; the figures are the medians of the rounds.
# Usage: bench/tool/wipe_bench.sh [rounds (3)] [scratch dir on the disk to test]
#   PEERS="kestrum dd4mts" bench/tool/wipe_bench.sh 5   times only those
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

dd_passes() {  # block size in MiB, oflag, conv
  local pass
  for pass in 1 2 3 4 5 6 7 8; do
    dd if=/dev/zero of="$file" bs=$1M count=$((size_mib / $1)) oflag="$2" conv="$3" status=none
  done
  rm -f "$file"
}

run_kestrum() { "$kestrum" "$file" 6; }
run_shred() { shred -n 7 -z -u "$file"; }
run_dd1m() { dd_passes 1 direct,sync notrunc; }
run_dd4m() { dd_passes 4 direct,sync notrunc; }
run_dd4mfs() { dd_passes 4 direct notrunc,fsync; }
run_dd4mts() { dd_passes 4 direct,sync fsync; }

read -r -a peers <<<"${PEERS:-kestrum shred dd1m dd4m dd4mfs dd4mts}"
declare -A times=()  # peer -> its round times, one per line
for peer in "${peers[@]}"; do times[$peer]=""; done

median() {  # the median of the numbers on standard input
  sort -n | awk '{ v[NR] = $1 } END { printf "%.3f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
echo "file: $size_mib MiB on $(df --output=source,fstype "$scratch" | tail -1), $rounds rounds"
printf '%-6s' round
printf ' %9s' "${peers[@]}"
echo
for round in $(seq 1 "$rounds"); do
  declare -A t=()
  # The order rotates from round to round.
  shift_by=$(((round - 1) % ${#peers[@]}))
  order=("${peers[@]:shift_by}" "${peers[@]:0:shift_by}")
  for peer in "${order[@]}"; do
    make_victim
    t[$peer]=$(seconds "run_$peer")
    [ ! -e "$file" ] || { echo "$peer left the file behind" >&2; exit 1; }
    times[$peer]+="${t[$peer]}"$'\n'
  done
  printf '%-6s' "$round"
  for peer in "${peers[@]}"; do printf ' %8.2fs' "${t[$peer]}"; done
  echo
done
declare -A med=()
printf '%-6s' median
for peer in "${peers[@]}"; do
  med[$peer]=$(printf '%s' "${times[$peer]}" | median)
  printf ' %8.2fs' "${med[$peer]}"
done
echo
if [ -n "${med[kestrum]:-}" ]; then
  for peer in "${peers[@]}"; do
    [ "$peer" = kestrum ] && continue
    printf 'kestrum / %-6s = %.2f\n' "$peer" "$(calc "${med[kestrum]} / ${med[$peer]}")"
  done
fi
printf 'throughput of the 8 passes (MiB/s):'
for peer in "${peers[@]}"; do printf ' %s %.0f' "$peer" "$(calc "8 * $size_mib / ${med[$peer]}")"; done
echo
