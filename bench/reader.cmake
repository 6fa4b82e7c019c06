# bench_reader: MB/s of the pattern and weights readers on generated files.
add_executable(bench_reader ${CMAKE_CURRENT_LIST_DIR}/bench_reader.cpp)
target_link_libraries(bench_reader PRIVATE bpnet_cli bpnet_io)
