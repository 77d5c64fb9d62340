# Cross build for 32-bit Windows with MinGW-w64; programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(TRQ_MINGW_PREFIX i686-w64-mingw32)
# The posix thread model gives std::thread, which the tests use.
set(CMAKE_C_COMPILER ${TRQ_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TRQ_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TRQ_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TRQ_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The runtime (libgcc, libstdc++, winpthread) is linked in statically, so the
# DLL and the test programs need no other DLL beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(TRQ_WINE wine)
if(TRQ_WINE)
  # Through a wrapper, so that Wine's own lasting processes never hold
  # CTest's output pipe (see the script).
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
endif()
