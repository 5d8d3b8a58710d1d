# Toolchain for the Windows build of the driver: 32-bit MinGW-w64 with its DDK headers.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KESTRIN_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${KESTRIN_MINGW_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${KESTRIN_MINGW_PREFIX}-g++)
set(CMAKE_RC_COMPILER ${KESTRIN_MINGW_PREFIX}-windres)
# Headers and libraries come from the cross environment only; programs from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
