#!/usr/bin/env bash
# Installs the Debian packages that building and testing uidlist need.
set -euo pipefail

packages=(
  cmake ninja-build g++          # the build
  googletest libgtest-dev        # the test suite
  libicu-dev                     # test-only: the reference for Unicode data
  clang-16 libclang-rt-16-dev    # the fuzz targets (libFuzzer)
  dpkg-dev groff-base man-db     # the Debian package and its man page
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq "${missing[@]}"
