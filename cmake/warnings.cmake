# The compiler warnings every target of this project builds with, as one
# interface target that each target links (PRIVATE, so that nothing reaches
# the library's users). TRQ_WARNINGS_AS_ERRORS turns them into errors; the
# presets that CI runs set it.
option(TRQ_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)

add_library(trq_warnings INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(trq_warnings INTERFACE
    $<$<COMPILE_LANGUAGE:C,CXX>:-Wall -Wextra -Wshadow -Wno-unused-parameter>
    $<$<AND:$<BOOL:${TRQ_WARNINGS_AS_ERRORS}>,$<COMPILE_LANGUAGE:C,CXX>>:-Werror>)
endif()
