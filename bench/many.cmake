# bench_many: many small networks trained in vector lanes (bpnet::TrainMany)
# against the same trainings one after another (bpnet::Train).
add_executable(bench_many ${CMAKE_CURRENT_LIST_DIR}/bench_many.cpp)
target_link_libraries(bench_many PRIVATE bpnet_lib bpnet_sys)
