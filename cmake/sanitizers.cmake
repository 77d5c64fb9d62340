# TRQ_SANITIZE names the sanitizers to build with ("address,undefined",
# "thread"); their flags are added to every target's compile and link flags,
# so that whatever CMAKE_<LANG>_FLAGS a toolchain or the user gives stays.
set(TRQ_SANITIZE "" CACHE STRING "Sanitizers to build with, as -fsanitize= takes them (empty: none)")

set(TRQ_SANITIZE_FLAGS "")
if(TRQ_SANITIZE)
  set(TRQ_SANITIZE_FLAGS -fsanitize=${TRQ_SANITIZE} -fno-omit-frame-pointer)
  if(TRQ_SANITIZE MATCHES "undefined")
    # A report of undefined behaviour ends the test that shows it.
    list(APPEND TRQ_SANITIZE_FLAGS -fno-sanitize-recover=all)
  endif()
  add_compile_options(${TRQ_SANITIZE_FLAGS})
  add_link_options(-fsanitize=${TRQ_SANITIZE})
endif()
