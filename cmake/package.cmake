# The Debian package: what `cmake --install` installs, under /usr, put in
# Debian's form before it is packed (cmake/package/debian-form.cmake):
# binaries stripped, manual pages and changelog compressed, the Python module
# in /usr/lib/python3/dist-packages.
set(CPACK_PACKAGE_NAME bpnet)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "the bpnet developers <bpnet-developers@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "train and test three-layer feed-forward networks by batch back-propagation")
# Debian takes the lines of the long description as they are: at most 80
# characters each.
set(CPACK_PACKAGE_DESCRIPTION
    "bpnet trains and tests three-layer feed-forward networks of logistic units by
batch back-propagation with momentum, as a run file directs. Old run, weights
and pattern files give the same numbers to the last printed digit.
With bpnet-check (the traps of a run file found before it runs), bpnet-init
(initial weights), bpnet-patterns (a CSV file as patterns), bpnet-score (the
patterns a run got right), bpnet-plot (learning curves and pictures of a
network as SVG), bpnet-predict (a network's outputs, no weight
changed) and bpnet-sweep (many runs over seeds and settings, on every core or
as a Slurm job array, and their summary), the same training as a C++ library
and, where it was built, a Python module, manual pages and examples.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package/debian-form.cmake)
set(CPACK_BPNET_PYTHON_DIR "")
if(BPNET_PYTHON_BUILD)
  set(CPACK_BPNET_PYTHON_DIR ${BPNET_PYTHON_INSTALL_DIR})
endif()
set(CPACK_BPNET_CHANGELOG ${PROJECT_SOURCE_DIR}/docs/changelog)
# What importing the module leaves (__pycache__) goes before dpkg removes
# the package's files, so that nothing of the module is left.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/package/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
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
