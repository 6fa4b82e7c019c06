# Running the built programs from the test scripts. In a native build a
# script gets the program itself. In a cross build (CMAKE_CROSSCOMPILING_EMULATOR
# set by the toolchain file) it gets a small shell script of the same name in
# BUILD/run/ that starts the program under the emulator, so the scripts need
# not know how the program runs:
#   - argv[0] of the program: BPNET_ARGV0 when set (qemu only; the scripts that
#     fix the program's name set it), else the script's own name: PROGRAM,
#     where a native run started by path would see the path;
#   - BPNET_PRELOAD: a library of the target to preload into the program (the
#     host's LD_PRELOAD would reach the emulator instead).
#
# bpnet_program_path(VAR TARGET): VAR = the path for the scripts.
set(BPNET_RUN_DIR ${PROJECT_BINARY_DIR}/run)
if(CMAKE_CROSSCOMPILING_EMULATOR)
  set(BPNET_EMULATED ON)
  if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
    set(BPNET_WINDOWS_TARGET ON)
  endif()
else()
  set(BPNET_EMULATED OFF)
endif()

# bpnet-sweep looks for the programs beside itself first: in a cross build
# it is linked into BUILD/run/ beside the scripts.
if(BPNET_EMULATED)
  file(MAKE_DIRECTORY ${BPNET_RUN_DIR})
  file(CREATE_LINK ${PROJECT_BINARY_DIR}/bpnet-sweep ${BPNET_RUN_DIR}/bpnet-sweep SYMBOLIC)
endif()

function(bpnet_program_path var target)
  if(NOT BPNET_EMULATED)
    set(${var} $<TARGET_FILE:${target}> PARENT_SCOPE)
    return()
  endif()
  set(emulator "")
  foreach(word ${CMAKE_CROSSCOMPILING_EMULATOR})
    string(APPEND emulator " '${word}'")
  endforeach()
  if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
    set(body "exec${emulator} '$<TARGET_FILE:${target}>' \"$@\"")
  else()
    set(body "set -- -0 \"\${BPNET_ARGV0:-\$(basename \"$0\")}\" '$<TARGET_FILE:${target}>' \"$@\"
if [ -n \"\${BPNET_PRELOAD:-}\" ]; then set -- -E \"LD_PRELOAD=$BPNET_PRELOAD\" \"$@\"; fi
exec${emulator} \"$@\"")
  endif()
  file(GENERATE OUTPUT ${BPNET_RUN_DIR}/${target}
    CONTENT "#!/bin/sh\n# ${target}, run under the emulator of this cross build.\n${body}\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                     WORLD_READ WORLD_EXECUTE)
  set(${var} ${BPNET_RUN_DIR}/${target} PARENT_SCOPE)
endfunction()
