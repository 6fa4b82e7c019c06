# Windows x86-64 with Debian's mingw-w64 cross compiler, POSIX thread model
# (g++-mingw-w64-x86-64-posix), runtime linked in statically so that the
# programs need no DLL beside them; the built programs and tests run under
# wine64 (wine64), through cmake/toolchains/wine-run.sh.
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/x86_64-w64-mingw32.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(BPNET_TARGET_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BPNET_TARGET_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BPNET_TARGET_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${BPNET_TARGET_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${BPNET_TARGET_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
