# Run by cpack after the install step, on the files it is about to pack
# (CPACK_TEMPORARY_INSTALL_DIRECTORY): they are put in the form Debian's
# packages have. `cmake --install` itself is left as it is.
find_program(gzip_program gzip REQUIRED)
set(usr ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr)
if(NOT EXISTS ${usr})
  set(usr ${CPACK_TEMPORARY_INSTALL_DIRECTORY})
endif()

function(compress file)
  execute_process(COMMAND ${gzip_program} -9nf ${file} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "bpnet package: gzip of ${file} failed")
  endif()
endfunction()

# Manual pages compressed.
file(GLOB pages ${usr}/share/man/man*/*.[1-9])
foreach(page ${pages})
  compress(${page})
endforeach()

# The changelog of a package of its own making (a native package).
file(COPY ${CPACK_BPNET_CHANGELOG} DESTINATION ${usr}/share/doc/bpnet)
compress(${usr}/share/doc/bpnet/changelog)

# The Python module where Debian's Python looks for its packages' modules
# (one folder for every Python 3; the version is in the extension's name).
if(CPACK_BPNET_PYTHON_DIR AND EXISTS ${usr}/${CPACK_BPNET_PYTHON_DIR}/bpnet)
  file(MAKE_DIRECTORY ${usr}/lib/python3/dist-packages)
  file(RENAME ${usr}/${CPACK_BPNET_PYTHON_DIR}/bpnet ${usr}/lib/python3/dist-packages/bpnet)
  # The folders left empty (lib/python3.X/dist-packages).
  get_filename_component(parent ${usr}/${CPACK_BPNET_PYTHON_DIR} DIRECTORY)
  file(REMOVE_RECURSE ${parent})
endif()

# The modes Debian's packages have, whatever the umask of the checkout and of
# the build: folders 0755 (cmake makes them as the umask has it) and the
# changelog 0644 (copied with its source's mode).
file(GLOB_RECURSE entries LIST_DIRECTORIES true ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*)
set(folders ${CPACK_TEMPORARY_INSTALL_DIRECTORY})
foreach(entry ${entries})
  if(IS_DIRECTORY ${entry} AND NOT IS_SYMLINK ${entry})
    list(APPEND folders ${entry})
  endif()
endforeach()
file(CHMOD ${folders} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
     WORLD_READ WORLD_EXECUTE)
file(CHMOD ${usr}/share/doc/bpnet/changelog.gz PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
     WORLD_READ)
