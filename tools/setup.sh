#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the fuzz targets and the
# package (dpkg-shlibdeps and file, which cpack runs for its Depends, and
# lintian, which tools/test.sh runs on it) need,
# only those that are missing. groff-base renders the manual pages in their
# test, and rsvg-convert (librsvg2-bin) the --explain picture in its test; both
# are skipped without them. The Cortex-M3 cross build of the device library
# runs under qemu-system-arm. Runs apt-get through sudo when not root.
set -euo pipefail

packages=(
  g++ cmake make pkg-config python3 xz-utils
  liblzma-dev libbz2-dev zlib1g-dev libdivsufsort-dev
  libspdlog-dev libfmt-dev libcurl4-openssl-dev libcli11-dev
  libarchive-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  dpkg-dev file groff-base librsvg2-bin lintian
  gcc-arm-none-eabi picolibc-arm-none-eabi qemu-system-arm
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
