# 32-bit x86 Linux with Debian's cross compiler (g++-i686-linux-gnu); the
# built programs and tests run under qemu-user (qemu-i386), which also runs
# them where the host can't run 32-bit programs itself. Double arithmetic
# must not run on the x87 stack: the build adds SSE2 math (see
# cmake/arithmetic.cmake), so the programs need a CPU with SSE2.
#   cmake -S . -B build-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/i686-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(BPNET_TARGET_TRIPLE i686-linux-gnu)
set(CMAKE_C_COMPILER ${BPNET_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${BPNET_TARGET_TRIPLE}-g++)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
