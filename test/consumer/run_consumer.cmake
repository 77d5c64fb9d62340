# Installs the built tree into a fresh prefix, builds the consumer against it
# with the CMake package (and, off Windows, with pkg-config), and runs it.
#   -DBUILD_DIR -DSOURCE_DIR -DWORK_DIR [-DTOOLCHAIN] [-DEMULATOR] [-DGENERATOR]
#   [-DC_FLAGS -DCXX_FLAGS -DLINK_FLAGS]
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")

function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGV}\n${out}\n${err}")
  endif()
  message(STATUS "${out}")
endfunction()

run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
# The package directory is named outright: a cross toolchain re-roots prefix
# searches below its own system root.
set(args -S "${SOURCE_DIR}" -B "${WORK_DIR}/build" -DCMAKE_PREFIX_PATH=${prefix}
         -DTRQCommon_DIR=${prefix}/lib/cmake/TRQCommon)
if(GENERATOR)
  list(APPEND args -G "${GENERATOR}")
endif()
# Only flags that were given: an empty one would replace the toolchain's own.
foreach(pair C_FLAGS:CMAKE_C_FLAGS CXX_FLAGS:CMAKE_CXX_FLAGS LINK_FLAGS:CMAKE_EXE_LINKER_FLAGS)
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  if(NOT "${${from}}" STREQUAL "")
    list(APPEND args "-D${to}=${${from}}")
  endif()
endforeach()
if(TOOLCHAIN)
  list(APPEND args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
run(${CMAKE_COMMAND} ${args})
run(${CMAKE_COMMAND} --build "${WORK_DIR}/build")

foreach(program consumer_c consumer_cpp)
  if(EMULATOR)
    run(${EMULATOR} "${WORK_DIR}/build/${program}.exe")
  else()
    run(${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${prefix}/lib" "${WORK_DIR}/build/${program}")
  endif()
endforeach()

if(NOT EMULATOR)
  # The installed programs start as installed: no LD_LIBRARY_PATH, no ldconfig.
  foreach(program bin/trqlog bin/trqreg sbin/trqlogd)
    if(EXISTS "${prefix}/${program}")
      run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH "${prefix}/${program}" --help)
    endif()
  endforeach()

  # The same C program through pkg-config.
  find_program(PKG_CONFIG pkg-config REQUIRED)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "PKG_CONFIG_PATH=${prefix}/lib/pkgconfig"
                          ${PKG_CONFIG} --cflags --libs trqcommon
                  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know trqcommon")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  separate_arguments(build_flags UNIX_COMMAND "${C_FLAGS} ${LINK_FLAGS}")
  run(cc ${build_flags} "${SOURCE_DIR}/consumer.c" -o "${WORK_DIR}/consumer_pkgconfig" ${flags})
  run(${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${prefix}/lib" "${WORK_DIR}/consumer_pkgconfig")
endif()
