#!/usr/bin/env bash
# Times kestrum against its peers, each figure the median of several rounds,
# the order of the peers rotating from round to round.
#
# 1. A 256 MiB file (6 random passes + ones + zeros = 8 passes, then renames
#    and deletion), on the disk of the scratch directory and then on an ext4
#    loop image made in that directory:
#      shred -n 7 -z -u                                    (8 passes, then unlink)
#      dd1m:   8 x dd bs=1M oflag=direct,sync conv=notrunc, then rm
#      dd4m:   8 x dd bs=4M oflag=direct,sync conv=notrunc, then rm
#      dd4mfs: 8 x dd bs=4M oflag=direct conv=notrunc,fsync (one flush per
#              pass), then rm: the form kestrum's speed is held against (no
#              slower than 1.10 times it)
#      dd4mts: 8 x dd bs=4M oflag=direct,sync conv=fsync (each pass truncates
#              and writes the file anew), then rm
#      base:   the same wipe by another kestrum build ($KESTRUM_BASE), to
#              compare two builds side by side
# 2. Many small files: 2,000 files of 3 KB (names of 12 bytes, "doc-0001.txt")
#    wiped by one kestrum run with N random passes and by one shred -n N -z -u
#    run, each flushing its passes and the directory after each change of a
#    name (shred renames a name once per byte of its length); on the same
#    two disks.
#
# Usage: bench/tool/wipe_bench.sh [rounds (3)] [scratch dir on the disk to test]
#   PEERS="kestrum dd4mfs"   the peers of the large file (default: all but base)
#   DISKS="disk loop"        where to run: the scratch dir's disk, the loop image
#   RUNS="large small"       which runs
#   FILES=2000 SMALL_PASSES=6  the small files' count and random passes
# The loop image needs root (losetup and mount); without it, it is skipped.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
rounds=${1:-3}
build="$root/build-bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELU_BENCH=ON -DKELU_TESTS=OFF >/dev/null
cmake --build "$build" --target kestrum -j 3 >/dev/null
kestrum="$build/tool/kestrum"

scratch=$(mktemp -d "${2:-$root}/.wipe-bench.XXXXXX")
mounted=""
cleanup() {
  if [ -n "$mounted" ]; then umount "$mounted" || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
size_mib=256
files=${FILES:-2000}
small_passes=${SMALL_PASSES:-6}
dir=""  # where the current run writes

calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }

seconds() {  # command...: runs it and prints the wall time in seconds
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  calc "$end - $start"
}

median() {  # the median of the numbers on standard input
  sort -n | awk '{ v[NR] = $1 } END { printf "%.3f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

make_victim() {
  head -c $((size_mib << 20)) /dev/urandom >"$dir/victim.bin"
  sync "$dir/victim.bin"
}

make_small() {
  local i
  mkdir "$dir/small"
  for i in $(seq -w 1 "$files"); do head -c 3072 /dev/urandom >"$dir/small/doc-$i.txt"; done
  sync -f "$dir/small"
}

left_behind() {  # peer: fails when the peer left its victims behind
  if [ -e "$dir/victim.bin" ] || [ -n "$(ls -A "$dir/small" 2>/dev/null)" ]; then
    echo "$1 left files behind" >&2
    exit 1
  fi
  rm -rf "$dir/small"
}

dd_passes() {  # block size in MiB, oflag, conv
  local pass
  for pass in 1 2 3 4 5 6 7 8; do
    dd if=/dev/zero of="$dir/victim.bin" bs=$1M count=$((size_mib / $1)) oflag="$2" conv="$3" \
      status=none
  done
  rm -f "$dir/victim.bin"
}

run_kestrum() { "$kestrum" "$dir/victim.bin" 6; }
run_base() { "$KESTRUM_BASE" "$dir/victim.bin" 6; }
run_shred() { shred -n 7 -z -u "$dir/victim.bin"; }
run_dd1m() { dd_passes 1 direct,sync notrunc; }
run_dd4m() { dd_passes 4 direct,sync notrunc; }
run_dd4mfs() { dd_passes 4 direct notrunc,fsync; }
run_dd4mts() { dd_passes 4 direct,sync fsync; }
run_small_kestrum() { "$kestrum" "$dir/small/*" "$small_passes"; }
run_small_shred() { shred -n "$small_passes" -z -u "$dir"/small/*; }

# rounds_of title make_function peer...: the rounds, one line each, then the
# medians and kestrum's ratio to each peer.
rounds_of() {
  local title=$1 make=$2
  shift 2
  local peers=("$@") peer round shift_by
  declare -A times=()  # peer -> its round times, one per line
  for peer in "${peers[@]}"; do times[$peer]=""; done
  echo "$title on $(df --output=source,fstype "$dir" | tail -1), $rounds rounds"
  printf '%-6s' round
  printf ' %9s' "${peers[@]}"
  echo
  for round in $(seq 1 "$rounds"); do
    declare -A t=()
    shift_by=$(((round - 1) % ${#peers[@]}))
    local order=("${peers[@]:shift_by}" "${peers[@]:0:shift_by}")
    for peer in "${order[@]}"; do
      "$make"
      t[$peer]=$(seconds "run_$peer")
      left_behind "$peer"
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
  local first=${peers[0]}
  for peer in "${peers[@]:1}"; do
    printf '%s / %s = %.2f\n' "$first" "$peer" "$(calc "${med[$first]} / ${med[$peer]}")"
  done
  if [ "$make" = make_victim ]; then
    printf 'throughput of the 8 passes (MiB/s):'
    for peer in "${peers[@]}"; do printf ' %s %.0f' "$peer" "$(calc "8 * $size_mib / ${med[$peer]}")"; done
    echo
  fi
  echo
}

# runs_on: the runs asked for, in $dir.
runs_on() {
  local run
  for run in ${RUNS:-large small}; do
    case $run in
      large)
        local default="kestrum shred dd1m dd4m dd4mfs dd4mts"
        [ -n "${KESTRUM_BASE:-}" ] && default+=" base"
        read -r -a large_peers <<<"${PEERS:-$default}"
        rounds_of "a $size_mib MiB file" make_victim "${large_peers[@]}"
        ;;
      small)
        rounds_of "$files files of 3 KB, $small_passes random passes" make_small small_kestrum \
          small_shred
        ;;
    esac
  done
}

for disk in ${DISKS:-disk loop}; do
  case $disk in
    disk)
      dir="$scratch"
      runs_on
      ;;
    loop)
      if [ "$(id -u)" != 0 ]; then
        echo "ext4 loop image: skipped, it needs root to mount"
        continue
      fi
      image="$scratch/ext4.img"
      truncate -s $((2 * size_mib + 256))M "$image"
      mkfs.ext4 -q -F "$image"
      mkdir "$scratch/loop"
      mount -o loop "$image" "$scratch/loop"
      mounted="$scratch/loop"
      dir="$scratch/loop"
      echo "ext4 loop image in $(df --output=source,fstype "$scratch" | tail -1 | awk '{print $1}')"
      runs_on
      umount "$mounted"
      mounted=""
      rm -f "$image"
      ;;
  esac
done
