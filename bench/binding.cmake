# Per-call cost of the cipher exports through the binding (load and unload
# around every call) against calling them directly.
if(TARGET kseed AND TARGET kestrin_ulib)
  add_executable(bench_binding ${CMAKE_CURRENT_LIST_DIR}/binding_bench.cpp)
  target_link_libraries(bench_binding PRIVATE kestrin_ulib benchmark::benchmark ${CMAKE_DL_LIBS})
  target_compile_definitions(bench_binding PRIVATE KSEED_LIBRARY="$<TARGET_FILE:kseed>")
  add_dependencies(bench_binding kseed)
  kestrin_warnings(bench_binding)
endif()
