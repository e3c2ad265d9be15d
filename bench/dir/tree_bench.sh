#!/usr/bin/env bash
# Runs the tree rows of dir_benchmark (bench/dir/tree_benchmark.cpp) with a
# fresh ext4 loop image as the disk and a fresh tmpfs beside it, each mounted
# for the run in a scratch directory and removed afterwards; the library's
# operations and their peers (rm -rf, cp -a, mv, cp) side by side in one run.
# Needs root (mount); Google Benchmark's options are passed on.
#   bench/dir/tree_bench.sh [--benchmark_filter=...]
# SCRATCH: where the image and mount points go (default /tmp).
# DISK: a directory on a real disk to take the disk's part instead of the
# loop image (whose writes and forced writes go through the file that holds
# it, in another file system's cache and journal): the rows run in a scratch
# directory made there and removed afterwards.
#   DISK=/var/tmp bench/dir/tree_bench.sh --benchmark_filter=OverExisting
# BENCH: the dir_benchmark program to run (default: built here).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ "$(id -u)" != 0 ]; then
  echo "tree_bench.sh: the loop image and the tmpfs need root to mount" >&2
  exit 1
fi
if [ -z "${BENCH:-}" ]; then
  build="$root/build-bench"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELU_BENCH=ON -DKELU_TESTS=OFF >/dev/null
  cmake --build "$build" --target dir_benchmark -j 4 >/dev/null
  BENCH="$build/dir_benchmark"
fi

scratch=$(mktemp -d "${SCRATCH:-/tmp}/.tree-bench.XXXXXX")
mounted=()
cleanup() {
  local m
  for m in "${mounted[@]}"; do umount "$m" || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
mkdir "$scratch/tmpfs"
if [ -n "${DISK:-}" ]; then
  disk=$(mktemp -d "$DISK/.tree-bench-disk.XXXXXX")
  cleanup_disk() { rm -rf "$disk"; cleanup; }
  trap cleanup_disk EXIT
else
  # Room for two trees of 100,000 files: 4 GiB, an inode per 4 KiB.
  truncate -s 4G "$scratch/ext4.img"
  mkfs.ext4 -q -F -i 4096 "$scratch/ext4.img"
  mkdir "$scratch/ext4"
  mount -o loop "$scratch/ext4.img" "$scratch/ext4"
  mounted+=("$scratch/ext4")
  disk="$scratch/ext4"
fi
mount -t tmpfs -o size=2G,nr_inodes=1M tmpfs "$scratch/tmpfs"
mounted+=("$scratch/tmpfs")
KELU_BENCH_DIR="$disk" KELU_BENCH_TMPFS="$scratch/tmpfs" \
  "$BENCH" --benchmark_filter='BM_(RemoveDir|DuplicateDir|TransferDir|TransferFile|DuplicateFileOverExisting)' "$@"
