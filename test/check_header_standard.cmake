# The public header refuses, with its own message, a compiler mode below C11
# or C++11, and compiles in C11 and C++11.
#   -DHEADER_DIR=dir -DC_COMPILER=cc -DCXX_COMPILER=c++ -DWORK=dir
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/use.c" "#include <TRQCommon.h>\nstatic const TRQ_WCHAR text[] = TRQ_TEXT(\"a\");\nint main(void) { return (int)text[1]; }\n")
file(WRITE "${WORK}/use.cpp" "#include <TRQCommon.h>\nint main() { return static_cast<int>(TRQ_TEXT(\"a\")[1]); }\n")
foreach(case "C_COMPILER;use.c;-std=c99;refused" "C_COMPILER;use.c;-std=c11;accepted"
             "CXX_COMPILER;use.cpp;-std=c++98;refused" "CXX_COMPILER;use.cpp;-std=c++11;accepted")
  list(GET case 0 compiler)
  list(GET case 1 source)
  list(GET case 2 mode)
  list(GET case 3 expected)
  execute_process(COMMAND ${${compiler}} ${mode} -fsyntax-only -I${HEADER_DIR} "${WORK}/${source}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expected STREQUAL "accepted" AND NOT rc EQUAL 0)
    message(FATAL_ERROR "${mode}: the header does not compile:\n${err}")
  endif()
  if(expected STREQUAL "refused")
    if(rc EQUAL 0)
      message(FATAL_ERROR "${mode}: the header compiled, but it needs C11 or C++11")
    endif()
    if(NOT err MATCHES "TRQCommon.h needs C")
      message(FATAL_ERROR "${mode}: refused without the header's own message:\n${err}")
    endif()
  endif()
endforeach()
