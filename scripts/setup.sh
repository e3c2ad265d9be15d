#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing.
# Sourced by run.sh and test.sh; needs root (or sudo) when something is missing.
kelu_packages=(cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev libcrypto++-dev libicu-dev python3 clang-14 libclang-rt-14-dev lld libtre-dev locales dosfstools exfatprogs exfat-fuse ntfs-3g btrfs-progs acl)

kelu_setup() {
  local missing=() pkg
  for pkg in "${kelu_packages[@]}"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

kelu_jobs() { nproc 2>/dev/null || echo 2; }
