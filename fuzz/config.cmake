# The configuration file's parser, instrumented for coverage like the harness.
if(TARGET kestrin_ulib)
  add_library(config_fuzz_objects STATIC ${CMAKE_SOURCE_DIR}/terminal/core/ConfigFile.cpp)
  target_include_directories(config_fuzz_objects PUBLIC ${CMAKE_SOURCE_DIR}/terminal/core)
  target_link_libraries(config_fuzz_objects PUBLIC kestrin_ulib)
  target_compile_options(config_fuzz_objects PRIVATE -fsanitize=fuzzer-no-link)
  kestrin_fuzzer(config_fuzz ${CMAKE_CURRENT_LIST_DIR}/config_fuzz.cpp config_fuzz_objects)
endif()
