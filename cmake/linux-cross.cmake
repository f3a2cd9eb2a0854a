# What the toolchain files of the Linux cross builds share: Debian's cross
# compilers for UIDLIST_CROSS_TRIPLET, every program linked statically, and
# qemu's user-mode emulator to run the tests. A static program needs none
# of the target's shared libraries at run time, so the emulator needs no
# library root and the system needs no binfmt_misc entry for the target.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${UIDLIST_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${UIDLIST_CROSS_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${UIDLIST_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(QEMU_PROGRAM ${UIDLIST_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_PROGRAM})
