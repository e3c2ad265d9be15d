#!/usr/bin/env bash
# Cross-builds the library for other processors and runs, under qemu-user, the
# suites whose bytes must not depend on the host: the data streams, the
# serialisation format, the store's binary image (with its file forms) and
# the bytes of its values as the raw accessors and the text imports hand them
# over, and the replays of the two image readers' fuzz corpora. aarch64 is
# little-endian with a 16-byte IEEE long double; s390x is big-endian with a
# 16-byte IEEE long double. Not run by scripts/test.sh or CI.
#   ./scripts/cross-test.sh              aarch64 and s390x
#   ./scripts/cross-test.sh s390x        one of them
# Missing Debian packages are installed (needs root or sudo): qemu-user, the
# cross compilers and, through dpkg multiarch, the target's Crypto++ library
# (with the target's C library at the host's version, as multiarch needs).
# GoogleTest is built for the target from /usr/src/googletest. Builds go to
# build-cross/ARCH.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/setup.sh"
kelu_setup

archs=("$@")
[ ${#archs[@]} -gt 0 ] || archs=(aarch64 s390x)
jobs=$(kelu_jobs)
[ "$jobs" -gt 4 ] && jobs=4
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

# The registry suite's tests of the image and of the file forms built on it,
# and of the values' bytes (typed writes and reads against raw bytes, text
# imports); not the one that limits its address space, which under qemu-user
# measures the emulator rather than the program.
registry_filter='RegImage*:RegFile*:RegWrite.*:RegRead.*:RegXml.ImportReadsTheDataOfEachType:-RegImageDeathTest.*'

target_of() {  # arch -> "gnu-triple debian-arch"
  case $1 in
    aarch64) echo "aarch64-linux-gnu arm64" ;;
    s390x) echo "s390x-linux-gnu s390x" ;;
    *) echo "cross-test.sh: unknown architecture $1 (aarch64, s390x)" >&2; exit 2 ;;
  esac
}

install_for() {  # triple debian-arch
  local triple=$1 debarch=$2 host libc
  local wanted=(qemu-user "g++-$triple")
  local missing=() pkg
  for pkg in "${wanted[@]}"; do dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg"); done
  if ! dpkg -s "libcrypto++8:$debarch" >/dev/null 2>&1; then
    if ! dpkg --print-foreign-architectures | grep -qx "$debarch"; then
      echo "adding the dpkg architecture $debarch"
      $sudo dpkg --add-architecture "$debarch"
    fi
    # The target's C library must be the host's version; naming it, with the
    # C++ run-time, keeps apt from giving up on the foreign packages. Only
    # the shared Crypto++ library: the host's headers serve every target, and
    # a second instance of the -dev package would make its name ambiguous to
    # dpkg -s in scripts/setup.sh.
    host=$(dpkg --print-architecture)
    libc=$(dpkg-query -W -f='${Version}' "libc6:$host")
    missing+=("libcrypto++8:$debarch" "libc6:$debarch=$libc" "libstdc++6:$debarch"
              "libgcc-s1:$debarch")
  fi
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

total_passed=0
total_failed=0
summary=()

# Runs one test program under qemu and adds its counts; name, command...
run_counted() {
  local name=$1; shift
  local log=$build/$name.log passed failed
  set +e
  timeout 1800 "$@" >"$log" 2>&1
  local status=$?
  set -e
  if grep -q '^\[==========\]' "$log"; then
    passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' "$log" | tail -1)
    failed=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) test.*/\1/p' "$log" | tail -1)
  else  # a replay: "N inputs replayed" when every input held its property
    passed=$(sed -n 's/^\([0-9]*\) inputs replayed$/\1/p' "$log" | tail -1)
    failed=0
  fi
  passed=${passed:-0}
  failed=${failed:-0}
  if [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then failed=1; fi
  if [ "$failed" -ne 0 ]; then
    echo "---- $arch $name failed (exit $status); its log, $log:"
    grep -E '^\[  FAILED  \]|Failure|Expected|Which is|actual|Value of|error' "$log" | head -60 || true
  fi
  summary+=("$arch $name: $passed passed, $failed failed")
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
}

for arch in "${archs[@]}"; do
  read -r triple debarch <<<"$(target_of "$arch")"
  install_for "$triple" "$debarch"
  build=$root/build-cross/$arch
  mkdir -p "$build"
  emulator="qemu-$arch"
  toolchain=$build/toolchain.cmake
  cat >"$toolchain" <<EOF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR $arch)
set(CMAKE_C_COMPILER $triple-gcc)
set(CMAKE_CXX_COMPILER $triple-g++)
set(CMAKE_LIBRARY_ARCHITECTURE $triple)
set(CMAKE_CROSSCOMPILING_EMULATOR $emulator;-L;/)
EOF
  launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi

  echo "== $arch: GoogleTest"
  gtest=$build/googletest-install
  if [ ! -f "$gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
    cmake -S /usr/src/googletest -B "$build/googletest" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX="$gtest" "${launcher[@]}" >/dev/null
    cmake --build "$build/googletest" -j "$jobs" >/dev/null
    cmake --install "$build/googletest" >/dev/null
  fi

  echo "== $arch: the library and the suites"
  cmake -S "$root" -B "$build/tree" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGTest_DIR="$gtest/lib/cmake/GTest" \
    -DCRYPTOPP_LIBRARY="/usr/lib/$triple/libcryptopp.so.8" "${launcher[@]}" >/dev/null
  cmake --build "$build/tree" -j "$jobs" --target data_test isxf_test registry_test \
    isxf_reader_replay registry_image_replay >/dev/null

  echo "== $arch: running under $emulator"
  # The target's own C library, installed through multiarch (the cross
  # compilers' copy under /usr/TRIPLE aborts at start under qemu-s390x).
  qemu=("$emulator" -L /)
  # The tests make their scratch files under TMPDIR.
  export TMPDIR=${TMPDIR:-/tmp}
  run_counted data_test "${qemu[@]}" "$build/tree/data_test"
  run_counted isxf_test "${qemu[@]}" "$build/tree/isxf_test"
  run_counted registry_test "${qemu[@]}" "$build/tree/registry_test" \
    --gtest_filter="$registry_filter"
  for replay in isxf_reader registry_image; do
    run_counted "fuzz.$replay" "${qemu[@]}" "$build/tree/fuzz/${replay}_replay" \
      "$root/fuzz/corpus/$replay"
  done
done

printf '%s\n' "${summary[@]}"
echo "cross-test: $total_passed passed, $total_failed failed"
[ "$total_failed" -eq 0 ]
