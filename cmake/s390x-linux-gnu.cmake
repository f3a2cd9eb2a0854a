# Cross-building for 64-bit IBM Z Linux, a big-endian machine, with Debian's
# g++-s390x-linux-gnu; the tests run under qemu-s390x-static (package
# qemu-user-static) and show that nothing depends on the byte order.
#
#   cmake --preset s390x
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(UIDLIST_CROSS_TRIPLET s390x-linux-gnu)
set(UIDLIST_QEMU qemu-s390x-static)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE s390x)  # Debian's name for the machine
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
