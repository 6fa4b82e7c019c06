# The arithmetic form, decided when the build is configured, so that no
# configuration builds a program that runs but computes other bits.
#
# Two facts of the compiler and its target decide it:
#  - How double arithmetic is evaluated. The exact double forms and the
#    exponential need every double operation rounded to double
#    (FLT_EVAL_METHOD 0). Where double arithmetic would run on the x87 stack
#    with its 64-bit significand (32-bit x86 without SSE2 math), SSE2 math
#    (-msse2 -mfpmath=sse) is added; a compiler that still evaluates double
#    more widely stops the configuration.
#  - The type of long double. Where it is the x87 type (64-bit significand),
#    the extended form is the default; elsewhere (ARM64, Apple's arm64,
#    -mlong-double-64 and the like) the portable form is chosen, with a
#    one-line message.
#
# BPNET_PORTABLE: AUTO (the default) decides by the type of long double; ON
# asks for the portable form anywhere; OFF asks for the extended form and
# stops the configuration where long double is not the x87 type.
#
# Sets BPNET_PORTABLE_FORM (ON or OFF) and adds the compile options and
# definitions of the chosen form to every target defined after it.
include(CheckCXXSourceCompiles)

set(BPNET_PORTABLE AUTO CACHE STRING
    "Arithmetic form: AUTO (by the type of long double), ON (exact double forms) or OFF (x87 long double)")
set_property(CACHE BPNET_PORTABLE PROPERTY STRINGS AUTO ON OFF)

set(_bpnet_eval_source "#include <cfloat>
#if !defined(FLT_EVAL_METHOD) || FLT_EVAL_METHOD != 0
#error double arithmetic is evaluated in a wider format
#endif
int main() { return 0; }")
set(_bpnet_x87_source "#include <cfloat>
#if LDBL_MANT_DIG != 64
#error long double is not the x87 type
#endif
int main() { return 0; }")

# The checks' results are kept per compiler and flags, so that a new
# compiler or new flags in the same build folder are checked again.
string(MD5 _bpnet_key "${CMAKE_CXX_COMPILER};${CMAKE_CXX_FLAGS};${CMAKE_CXX_COMPILER_TARGET}")
set(CMAKE_REQUIRED_QUIET ON)

check_cxx_source_compiles("${_bpnet_eval_source}" BPNET_DOUBLE_EVAL_${_bpnet_key})
set(BPNET_SSE2_MATH OFF)
if(NOT BPNET_DOUBLE_EVAL_${_bpnet_key})
  set(CMAKE_REQUIRED_FLAGS "-msse2 -mfpmath=sse")
  check_cxx_source_compiles("${_bpnet_eval_source}" BPNET_DOUBLE_EVAL_SSE2_${_bpnet_key})
  unset(CMAKE_REQUIRED_FLAGS)
  if(NOT BPNET_DOUBLE_EVAL_SSE2_${_bpnet_key})
    message(FATAL_ERROR
      "bpnet: this compiler evaluates double arithmetic in a wider format (FLT_EVAL_METHOD is not 0, "
      "as on the x87 stack), even with -msse2 -mfpmath=sse; the program would compute other bits. "
      "Use a compiler or target with SSE2 math, or one whose double arithmetic is IEEE double.")
  endif()
  set(BPNET_SSE2_MATH ON)
  add_compile_options(-msse2 -mfpmath=sse)
  message(STATUS "bpnet: double arithmetic would run on the x87 stack: SSE2 math added (-msse2 -mfpmath=sse)")
endif()

if(BPNET_SSE2_MATH)
  set(CMAKE_REQUIRED_FLAGS "-msse2 -mfpmath=sse")
endif()
check_cxx_source_compiles("${_bpnet_x87_source}" BPNET_X87_LONG_DOUBLE_${_bpnet_key})
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_QUIET)

string(TOUPPER "${BPNET_PORTABLE}" _bpnet_asked)
if(_bpnet_asked STREQUAL "AUTO")
  if(BPNET_X87_LONG_DOUBLE_${_bpnet_key})
    set(BPNET_PORTABLE_FORM OFF)
  else()
    set(BPNET_PORTABLE_FORM ON)
    message(STATUS "bpnet: long double is not the x87 type here: the portable form (exact double forms) is built")
  endif()
elseif(BPNET_PORTABLE)
  set(BPNET_PORTABLE_FORM ON)
else()
  if(NOT BPNET_X87_LONG_DOUBLE_${_bpnet_key})
    message(FATAL_ERROR
      "bpnet: the extended form was asked for (BPNET_PORTABLE=OFF), but long double is not the x87 "
      "type here; configure with -DBPNET_PORTABLE=AUTO or ON for the portable form.")
  endif()
  set(BPNET_PORTABLE_FORM OFF)
endif()

if(BPNET_PORTABLE_FORM)
  add_compile_definitions(BPNET_PORTABLE=1)
endif()
