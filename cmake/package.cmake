# The Debian package: what `cmake --install` installs, under /usr.
set(CPACK_PACKAGE_NAME bpnet)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "bpnet maintainers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "train and test three-layer feed-forward networks by batch back-propagation")
set(CPACK_PACKAGE_DESCRIPTION
    "bpnet trains and tests three-layer feed-forward networks of logistic units by batch
back-propagation with momentum, as a run file directs. Old run, weights and pattern files
give the same numbers to the last printed digit. With bpnet-check (the traps of a run
file found before it runs), bpnet-init (initial weights), bpnet-score (the patterns a run
got right), bpnet-plot (learning curves as SVG), bpnet-predict (a network's outputs, no
weight changed) and bpnet-sweep (many runs over seeds and settings, on every core or as a
Slurm job array, and their summary), the same training as a C++ library and, where it was
built, a Python module, manual pages and examples.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
# The programs need only the C and C++ run-time libraries of the compiler
# that built them (written out, so that packaging needs no dpkg-dev).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  string(REGEX MATCH "^[0-9]+" gcc_major ${CMAKE_CXX_COMPILER_VERSION})
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= ${gcc_major}), python3 (>= 3.7)")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6, python3 (>= 3.7)")
endif()
# With the Python module: the interpreter it was built for, and numpy.
if(BPNET_PYTHON_BUILD)
  set(python_series "${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}")
  math(EXPR python_next "${Python3_VERSION_MINOR} + 1")
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS
    ", python3 (>= ${python_series}), python3 (<< ${Python3_VERSION_MAJOR}.${python_next}), python3-numpy")
endif()
# man itself, which a minimal system lacks, for the manual pages.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "man-db")
include(CPack)
