# The text helpers are compiled here again with coverage instrumentation so
# libFuzzer can steer by their branches, not just the harness's.
if(TARGET kestrin_ulib)
  set(_ulib ${CMAKE_SOURCE_DIR}/terminal/ulib)
  add_library(ulib_fuzz_objects STATIC ${_ulib}/uLib.cpp)
  target_include_directories(ulib_fuzz_objects PUBLIC ${_ulib})
  target_compile_options(ulib_fuzz_objects PRIVATE -fsanitize=fuzzer-no-link)
  kestrin_fuzzer(copybytes_fuzz ${CMAKE_CURRENT_LIST_DIR}/copybytes_fuzz.cpp ulib_fuzz_objects)
endif()
