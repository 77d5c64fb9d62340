# The library's source files, the one list of them: the main build (the
# shared and the static library) and the fuzz build (test/suite/fuzz)
# include this file. Sets TRQ_DIR, the library's directory, and TRQ_SOURCES,
# its files with the platform layer of the platform being built for. One
# file per line.
cmake_path(SET TRQ_DIR NORMALIZE ${CMAKE_CURRENT_LIST_DIR}/../DLL/libTRQCommonU)
set(TRQ_SOURCES
  ${TRQ_DIR}/TRQError.cpp
  ${TRQ_DIR}/TRQErrorDlg.cpp
  ${TRQ_DIR}/Registry.cpp
  ${TRQ_DIR}/GetDir.cpp
  ${TRQ_DIR}/LogInit.cpp
  ${TRQ_DIR}/TimeStamp.cpp
  ${TRQ_DIR}/LogWrite.cpp
  ${TRQ_DIR}/LogRead.cpp
  ${TRQ_DIR}/LogReadFiles.cpp
  ${TRQ_DIR}/LogReadMapping.cpp
  ${TRQ_DIR}/log_file_name.cpp
  ${TRQ_DIR}/wtext.cpp
  ${TRQ_DIR}/wformat.cpp
  ${TRQ_DIR}/wscan.cpp
)
# The platform layer: one file per concept on each side (os/os.h is the
# contract). Off Windows the registry store is a SQLite database.
set(TRQ_PLATFORM_CONCEPTS
  thread
  heap
  process
  time
  text
  net
  file
  dialog
  registry
)
if(WIN32)
  set(TRQ_PLATFORM_DIR ${TRQ_DIR}/os/win32)
else()
  set(TRQ_PLATFORM_DIR ${TRQ_DIR}/os/posix)
endif()
foreach(concept IN LISTS TRQ_PLATFORM_CONCEPTS)
  list(APPEND TRQ_SOURCES ${TRQ_PLATFORM_DIR}/${concept}.cpp)
endforeach()
