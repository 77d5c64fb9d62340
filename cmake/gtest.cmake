# GoogleTest and trq_add_gtest(), which makes and registers every test
# program of the project.
if(CMAKE_CROSSCOMPILING)
  # Debian ships GoogleTest's source; the Windows build compiles it.
  set(TRQ_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest source tree")
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${TRQ_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# trq_add_gtest(<name> SOURCES <file>... [LIBRARIES <target>...] [TIMEOUT <s>]
#               [LABELS <label>...] [DEFINITIONS <def>...] [DEPENDS <target>...])
#
# Builds the test program <name> from SOURCES with GoogleTest's main, the
# test-support library, LIBRARIES (the library under test: trqcommon_static or
# TRQCommonU2017) and the project's warnings, and registers it with
# trq_register_gtest().
function(trq_add_gtest name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT" "SOURCES;LIBRARIES;LABELS;DEFINITIONS;DEPENDS")
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE trq_test_support ${arg_LIBRARIES} GTest::gtest_main trq_warnings)
  if(arg_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${arg_DEFINITIONS})
  endif()
  if(arg_DEPENDS)
    add_dependencies(${name} ${arg_DEPENDS})
  endif()
  set(options "")
  if(arg_TIMEOUT)
    list(APPEND options TIMEOUT ${arg_TIMEOUT})
  endif()
  if(arg_LABELS)
    list(APPEND options LABELS ${arg_LABELS})
  endif()
  trq_register_gtest(${name} ${options})
endfunction()

# trq_register_gtest(<target> [TIMEOUT <s>] [LABELS <label>...])
#
# Registers a GoogleTest program with CTest: each test is a CTest entry of
# its own, with TIMEOUT seconds (default 300), so that the counts CTest
# prints count tests in every build. Under Wine the list of tests is read
# when CTest runs (the program runs through the emulator), and the tests run
# one at a time: the logging tests rewrite the prefix's services file for the
# time they run.
function(trq_register_gtest target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT" "LABELS")
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()
  set(properties TIMEOUT ${arg_TIMEOUT})
  if(arg_LABELS)
    list(APPEND properties LABELS "${arg_LABELS}")
  endif()
  if(CMAKE_CROSSCOMPILING)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         PROPERTIES ${properties} RESOURCE_LOCK wine_services_file)
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  endif()
endfunction()
