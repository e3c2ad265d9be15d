#!/usr/bin/env bash
# Runs rows of dir_benchmark (by default the moves of what was just written,
# bench/dir/fresh_move_benchmark.cpp) from each of two fresh ext4 loop
# images, one keeping times to the nanosecond and one to whole seconds
# (128-byte inodes), to a fresh tmpfs, all mounted for the run in a scratch
# directory and removed afterwards. With OTHERS (dir_benchmark programs of
# other builds), the programs run by turns, TURNS times each (which goes
# first rotating), and the median of each row's time per program closes the
# output. Needs root (mount); Google Benchmark's options are passed on.
#   bench/dir/fresh_move_bench.sh [--benchmark_filter=...]
#   OTHERS="/old/build-bench/dir_benchmark" TURNS=5 bench/dir/fresh_move_bench.sh
# SCRATCH: where the images and mount points go (default /tmp).
# BENCH: the dir_benchmark program of this tree (default: built here).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ "$(id -u)" != 0 ]; then
  echo "fresh_move_bench.sh: the loop images and the tmpfs need root to mount" >&2
  exit 1
fi
if [ -z "${BENCH:-}" ]; then
  build="$root/build-bench"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELU_BENCH=ON -DKELU_TESTS=OFF >/dev/null
  cmake --build "$build" --target dir_benchmark -j 4 >/dev/null
  BENCH="$build/dir_benchmark"
fi
programs=("$BENCH")
for other in ${OTHERS:-}; do programs+=("$other"); done
turns=${TURNS:-1}
filter='--benchmark_filter=BM_TransferFresh(File|Dir)'
for arg in "$@"; do
  case "$arg" in --benchmark_filter=*) filter="$arg" ;; esac
done

scratch=$(mktemp -d "${SCRATCH:-/tmp}/.fresh-bench.XXXXXX")
mounted=()
cleanup() {
  local m
  for m in "${mounted[@]}"; do umount "$m" || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
mkdir "$scratch/tmpfs"
mount -t tmpfs -o size=1G tmpfs "$scratch/tmpfs"
mounted+=("$scratch/tmpfs")
declare -A disks=([ext4]="-I 256" [ext4-128]="-I 128")
results="$scratch/results.csv"
: >"$results"
for disk in ext4 ext4-128; do
  truncate -s 1G "$scratch/$disk.img"
  # shellcheck disable=SC2086  # the inode size's two words
  mkfs.ext4 -q -F ${disks[$disk]} "$scratch/$disk.img" 2>/dev/null
  mkdir "$scratch/$disk"
  mount -o loop "$scratch/$disk.img" "$scratch/$disk"
  mounted+=("$scratch/$disk")
  for ((turn = 0; turn < turns; ++turn)); do
    for ((i = 0; i < ${#programs[@]}; ++i)); do
      p=${programs[$(((i + turn) % ${#programs[@]}))]}
      echo "== $disk, turn $((turn + 1)): $p"
      KELU_BENCH_DIR="$scratch/$disk" KELU_BENCH_TMPFS="$scratch/tmpfs" \
        "$p" "$filter" "$@" --benchmark_out="$scratch/one.csv" --benchmark_out_format=csv
      # name, real time and its unit of each row.
      grep '^"BM_' "$scratch/one.csv" | awk -F, -v d="$disk" -v p="$p" \
        '{ gsub(/"/, "", $1); print d "," p "," $1 "," $3 "," $5 }' >>"$results"
    done
  done
done
echo "== medians over the turns (disk, program, row, time, unit)"
sort -t, -k1,1 -k3,3 -k2,2 -k4,4g "$results" | awk -F, '
  function flush() { if (n) print key "," v[int((n + 1) / 2)] "," unit; n = 0 }
  { k = $1 "," $2 "," $3; if (k != key) { flush(); key = k }; v[++n] = $4; unit = $5 }
  END { flush() }'
