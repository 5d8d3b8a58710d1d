# Transaction engine: everything that reads bytes from the server (reply
# decisions, frames, receipt filling) and from the terminal (request parsing).
# The sources are compiled here again with coverage instrumentation so libFuzzer
# steers by their branches.
set(_core ${CMAKE_SOURCE_DIR}/terminal/core)
set(_ulib ${CMAKE_SOURCE_DIR}/terminal/ulib)
add_library(core_fuzz_objects STATIC
  ${_core}/Records.cpp ${_core}/Frame.cpp ${_core}/ReplyDecisions.cpp
  ${_core}/ResponseCodes.cpp ${_core}/Receipt.cpp
  ${_ulib}/uLib.cpp ${_ulib}/HomeFolder.cpp)
target_include_directories(core_fuzz_objects PUBLIC ${_core} ${_ulib})
target_compile_options(core_fuzz_objects PRIVATE -fsanitize=fuzzer-no-link)
kestrin_fuzzer(fuzz_core_reply ${CMAKE_CURRENT_LIST_DIR}/reply_fuzz.cpp core_fuzz_objects)
