# SEED-CBC of the KSeed core against OpenSSL and Botan, and KSeed's per-call cost.
if(TARGET kseed)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(BOTAN2 REQUIRED IMPORTED_TARGET botan-2)
  add_executable(bench_cipher ${CMAKE_CURRENT_LIST_DIR}/cipher_bench.cpp)
  target_link_libraries(bench_cipher PRIVATE kseed kseed_core OpenSSL::Crypto PkgConfig::BOTAN2
                                             benchmark::benchmark)
  kestrin_warnings(bench_cipher)
endif()
