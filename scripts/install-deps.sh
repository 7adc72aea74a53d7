#!/usr/bin/env bash
# Installs every Debian package vorn needs to build, test and benchmark.
# Idempotent: packages already present are left alone, and apt is only
# consulted when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libssl-dev liblz4-dev libzstd-dev zlib1g-dev liblzma-dev libxxhash-dev libdeflate-dev
  libacl1-dev libattr1-dev libfuse3-dev fuse3
  libmsgpack-cxx-dev nlohmann-json3-dev libarchive-dev libpcre2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  attr acl tar libarchive-tools openssh-server openssh-client python3 bc e2fsprogs util-linux procps
  libqrencode-dev chromium zbar-tools
  groff-base man-db
  clang libclang-rt-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
