# Compiles driver/WdmApi.h and every driver source with the MinGW-w64 cross compiler against the
# DDK headers (syntax and types only; linking is the Windows build's job).
# Inputs: MINGW_CXX, DRIVER_DIR, WORK_DIR.
file(MAKE_DIRECTORY ${WORK_DIR})
set(probe ${WORK_DIR}/header_probe.cpp)
file(WRITE ${probe} "#include \"WdmApi.h\"\n"
  "static_assert(sizeof(void*) == 4, \"32-bit target\");\n"
  "static_assert(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER) == 72, \"bulk URB size\");\n"
  "static_assert(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 80, \"vendor URB size\");\n"
  "static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18, \"device descriptor\");\n")
file(GLOB sources ${DRIVER_DIR}/support/*.cpp ${DRIVER_DIR}/reader/*.cpp)
set(flags -std=c++20 -fsyntax-only -fno-exceptions -fno-rtti -Wall -Wextra
  -I${DRIVER_DIR} -I${DRIVER_DIR}/support -I${DRIVER_DIR}/reader)
foreach(source ${probe} ${sources})
  execute_process(COMMAND ${MINGW_CXX} ${flags} ${source}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "MinGW-w64 build of ${source} failed:\n${out}${err}")
  endif()
endforeach()
list(LENGTH sources count)
message(STATUS "MinGW-w64 DDK check: header and ${count} driver source(s) compile")
