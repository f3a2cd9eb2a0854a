#!/usr/bin/env bash
# Installs the Debian packages that uidlist needs, through apt-get (and sudo
# when not run as root). Packages already installed are left alone.
#
#   scripts/install-deps.sh build    only what building the tool needs
#   scripts/install-deps.sh package  that, and what building its Debian package needs
#   scripts/install-deps.sh          everything the whole test suite needs
set -euo pipefail

set_name=${1:-test}
case "$set_name" in
  build | package | test) ;;
  *) echo "usage: $0 [build|package|test]" >&2; exit 2 ;;
esac

packages=()
# Packages installed without the packages they recommend, which nothing here
# uses: first the build's (so trying the tool costs what building it costs).
lean_packages=(cmake ninja-build g++)
if [ "$set_name" = package ]; then
  # cpack's Debian packages: `file` finds the binaries among the files, and
  # dpkg-shlibdeps computes the package's dependencies from them.
  lean_packages+=(dpkg-dev file)
fi
if [ "$set_name" = test ]; then
  packages+=(
    clang-format git               # the check of the sources' layout
    googletest libgtest-dev        # the test suite
    gcovr                          # the coverage report (scripts/coverage.sh)
    libicu-dev                     # test-only: the reference for Unicode data
    unicode-data python3           # the check of the generated Unicode tables
    clang-16 libclang-rt-16-dev    # the fuzz targets (libFuzzer)
    dpkg-dev file groff-base man-db  # the Debian package and its man page
    lintian                        # the check of the Debian package
    acl attr                       # the rewrite's tests of access lists and attributes
    e2fsprogs mount                # its tests on small ext2 and ext4 disks: mkfs.ext2, mount -o loop, chattr
    xfsprogs btrfs-progs           # and on XFS and Btrfs: mkfs.xfs, xfs_io, mkfs.btrfs
    # The arm64 and s390x builds: cross compilers and each target's C
    # library, which the static programs link in.
    g++-aarch64-linux-gnu libc6-dev-arm64-cross
    g++-s390x-linux-gnu libc6-dev-s390x-cross
  )
  # The Windows build and Wine to test it; qemu's user-mode emulators, to
  # run the arm64 and s390x tests (started through the emulator, so no
  # binfmt_misc entries are needed).
  lean_packages+=(g++-mingw-w64-x86-64-posix wine64 wine qemu-user-static)
fi

missing_of() {
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      echo "$package"
  done
}
mapfile -t missing < <(missing_of "${packages[@]}")
mapfile -t missing_lean < <(missing_of "${lean_packages[@]}")
[ ${#missing[@]} -eq 0 ] && [ ${#missing_lean[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
[ ${#missing[@]} -eq 0 ] || "${as_root[@]}" apt-get install -y -qq "${missing[@]}"
[ ${#missing_lean[@]} -eq 0 ] ||
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing_lean[@]}"
