# Cross-building for 64-bit Arm Linux with Debian's g++-aarch64-linux-gnu;
# the tests run under qemu-aarch64-static (package qemu-user-static).
#
#   cmake --preset aarch64
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(UIDLIST_CROSS_TRIPLET aarch64-linux-gnu)
set(UIDLIST_QEMU qemu-aarch64-static)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)  # Debian's name for the machine
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
