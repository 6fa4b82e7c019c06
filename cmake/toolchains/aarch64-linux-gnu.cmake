# Linux on ARM64 with Debian's cross compiler (g++-aarch64-linux-gnu); the
# built programs and tests run under qemu-user (qemu-user).
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(BPNET_TARGET_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${BPNET_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${BPNET_TARGET_TRIPLE}-g++)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
