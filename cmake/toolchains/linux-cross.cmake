# What the Linux cross toolchains share: libraries and headers of the target
# from Debian's cross folder (/usr/TRIPLE), programs from the host, and the
# target's programs run by qemu-user.
#
# The emulator is given the target's library folder both as its root (-L)
# and as the loader's search path: with a multiarch libc of the same target
# installed as well, the loader would otherwise mix the two libcs and hang.
set(CMAKE_FIND_ROOT_PATH /usr/${BPNET_TARGET_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

string(REGEX REPLACE "^i[3-6]86$" "i386" _bpnet_qemu_arch ${CMAKE_SYSTEM_PROCESSOR})
find_program(BPNET_QEMU qemu-${_bpnet_qemu_arch} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${BPNET_QEMU} -L /usr/${BPNET_TARGET_TRIPLE}
    -E LD_LIBRARY_PATH=/usr/${BPNET_TARGET_TRIPLE}/lib)
