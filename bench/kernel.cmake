# The user-mode kernel: what one IRP and one bulk transfer cost, as a base for driver figures.
if(TARGET vorlink_kernel)
  add_executable(kernel_bench ${CMAKE_CURRENT_LIST_DIR}/kernel_bench.cpp)
  target_link_libraries(kernel_bench PRIVATE vorlink_kernel benchmark::benchmark)
  kestrin_warnings(kernel_bench)
endif()
