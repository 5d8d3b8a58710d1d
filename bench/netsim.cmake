# Load on the card network simulator (bench_netsim_load): 200 concurrent
# terminals on loopback for 10 seconds.
if(TARGET kestrin-netsim)
  find_package(SQLite3 REQUIRED)
  add_executable(bench_netsim_load netsim_load.cpp ${CMAKE_SOURCE_DIR}/netsim/tests/TestClient.cpp)
  target_include_directories(bench_netsim_load PRIVATE ${CMAKE_SOURCE_DIR}/netsim/tests)
  target_link_libraries(bench_netsim_load PRIVATE kestrin_netsim benchmark::benchmark SQLite::SQLite3)
  target_compile_definitions(bench_netsim_load PRIVATE NETSIM_PROGRAM="$<TARGET_FILE:kestrin-netsim>")
  add_dependencies(bench_netsim_load kestrin-netsim)
  kestrin_warnings(bench_netsim_load)
endif()
