#!/usr/bin/env bash
# Cross-builds uidlist and its tests for another Linux machine with Debian's
# cross compilers, every program linked statically, and runs the unit and
# end-to-end tests under qemu's user-mode emulator. s390x is big-endian, so
# its run shows that no hash or rewrite depends on the byte order.
#
#   scripts/test-cross.sh aarch64|s390x
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
  aarch64 | s390x) ;;
  *) echo "usage: $0 aarch64|s390x" >&2; exit 2 ;;
esac
cmake --workflow --preset "$1"
