# bench_xexp: ns per element of the exponential and the unit functions, in
# their scalar forms and batch forms.
find_package(benchmark QUIET)
if(benchmark_FOUND)
  add_executable(bench_xexp ${CMAKE_CURRENT_LIST_DIR}/bench_xexp.cpp)
  target_link_libraries(bench_xexp PRIVATE bpnet_fast bpnet_io benchmark::benchmark)
endif()
