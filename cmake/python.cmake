# The Python module bpnet (python/): BPNET_PYTHON=AUTO (built when
# pybind11, the interpreter's headers and numpy are there), ON (they must be)
# or OFF. Sets BPNET_PYTHON_BUILD and, with it, Python3_EXECUTABLE: the
# interpreter the module is built for and its tests run with.
set(BPNET_PYTHON AUTO CACHE STRING "Build the Python module: AUTO, ON or OFF")
set_property(CACHE BPNET_PYTHON PROPERTY STRINGS AUTO ON OFF)
set(BPNET_PYTHON_BUILD OFF)
set(python_packages "pybind11-dev python3-dev python3-numpy")

function(bpnet_python_left_out reason)
  if(BPNET_PYTHON STREQUAL "ON")
    message(FATAL_ERROR "bpnet: the Python module can't be built: ${reason} (Debian: install "
                        "${python_packages}, or run scripts/install-deps)")
  endif()
  message(STATUS "bpnet: the Python module is left out: ${reason}")
endfunction()

if(BPNET_PYTHON STREQUAL "OFF")
  message(STATUS "bpnet: the Python module is left out (BPNET_PYTHON=OFF)")
  return()
endif()
if(BPNET_SANITIZE)
  bpnet_python_left_out("a sanitizer build (the interpreter would have to load the sanitizers first)")
  return()
endif()
if(CMAKE_CROSSCOMPILING)
  bpnet_python_left_out("a cross build (the module would be for the build machine's Python)")
  return()
endif()

# The interpreter: the one given with -DPython3_EXECUTABLE, else the first of
# python3 on PATH and the system's /usr/bin/python3 that has numpy (a python3
# of one's own, as pyenv makes, often has none while the system's has the
# distribution's packages).
if(NOT Python3_EXECUTABLE)
  find_program(path_python3 NAMES python3 NO_CACHE)
  foreach(candidate ${path_python3} /usr/bin/python3)
    if(EXISTS ${candidate})
      execute_process(COMMAND ${candidate} -c "import numpy" RESULT_VARIABLE no_numpy
                      OUTPUT_QUIET ERROR_QUIET)
      if(no_numpy EQUAL 0)
        set(Python3_EXECUTABLE ${candidate} CACHE FILEPATH "The Python the module is built for")
        break()
      endif()
    endif()
  endforeach()
  if(NOT Python3_EXECUTABLE)
    bpnet_python_left_out("no python3 with numpy (python3 on PATH, /usr/bin/python3)")
    return()
  endif()
endif()
find_package(Python3 COMPONENTS Interpreter Development.Module)
if(NOT Python3_Development.Module_FOUND)
  bpnet_python_left_out("no headers for ${Python3_EXECUTABLE} (Python ${Python3_VERSION})")
  return()
endif()
execute_process(COMMAND ${Python3_EXECUTABLE} -c "import numpy" RESULT_VARIABLE no_numpy
                OUTPUT_QUIET ERROR_QUIET)
if(NOT no_numpy EQUAL 0)
  bpnet_python_left_out("${Python3_EXECUTABLE} has no numpy")
  return()
endif()
find_package(pybind11 2.6 CONFIG QUIET)
if(NOT pybind11_FOUND)
  bpnet_python_left_out("pybind11's CMake package not found")
  return()
endif()

# Where `cmake --install` puts the package: the interpreter's own folder for
# packages of this prefix (Debian's dist-packages, elsewhere site-packages).
execute_process(COMMAND ${Python3_EXECUTABLE} -c
  "import sys; print('dist-packages' if any(p.endswith('/dist-packages') for p in sys.path) else 'site-packages')"
  OUTPUT_VARIABLE python_packages_kind OUTPUT_STRIP_TRAILING_WHITESPACE)
set(BPNET_PYTHON_INSTALL_DIR
    lib/python${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}/${python_packages_kind}
    CACHE PATH "Folder under the prefix that the Python package bpnet is installed in")
set(BPNET_PYTHON_BUILD ON)
message(STATUS "bpnet: the Python module for ${Python3_EXECUTABLE} (Python ${Python3_VERSION}, "
               "pybind11 ${pybind11_VERSION}), installed in ${BPNET_PYTHON_INSTALL_DIR}")
