# Installation: the header, the library, the programs, a CMake package
# (find_package(TRQCommon CONFIG) gives TRQCommon::TRQCommonU2017) and a
# pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS TRQCommonU2017 EXPORT TRQCommonTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/TRQCommon.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(TRQ_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/TRQCommon)
install(EXPORT TRQCommonTargets NAMESPACE TRQCommon:: DESTINATION ${TRQ_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/TRQCommonConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TRQCommonConfig.cmake INSTALL_DESTINATION ${TRQ_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TRQCommonConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TRQCommonConfig.cmake ${PROJECT_BINARY_DIR}/TRQCommonConfigVersion.cmake
  DESTINATION ${TRQ_CMAKE_DIR})

# The .pc file finds the prefix relative to itself, so the tree can be moved.
file(RELATIVE_PATH TRQ_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" TRQ_PC_TO_PREFIX "${TRQ_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/trqcommon.pc.in ${PROJECT_BINARY_DIR}/trqcommon.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/trqcommon.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The programs, where this build makes them (trqlogd in sbin/). trqlog
# loads the shared library and finds it relative to itself ($ORIGIN/../lib),
# so an installation into any prefix runs without LD_LIBRARY_PATH or
# ldconfig; trqreg and trqlogd link the library statically and need no
# search path (the same setting is harmless for them).
foreach(program trqreg:BINDIR trqlog:BINDIR trqlogd:SBINDIR)
  string(REPLACE ":" ";" program "${program}")
  list(GET program 0 target)
  list(GET program 1 dir)
  if(TARGET ${target})
    if(NOT WIN32)
      file(RELATIVE_PATH to_lib "/${CMAKE_INSTALL_${dir}}" "/${CMAKE_INSTALL_LIBDIR}")
      set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${to_lib}")
    endif()
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_${dir}})
  endif()
endforeach()

# Manual pages of the programs this build makes.
foreach(page trqreg:1 trqlog:1 trqlogd:8)
  string(REPLACE ":" ";" page "${page}")
  list(GET page 0 program)
  list(GET page 1 section)
  if(TARGET ${program} AND EXISTS ${PROJECT_SOURCE_DIR}/man/${program}.${section})
    install(FILES ${PROJECT_SOURCE_DIR}/man/${program}.${section} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endif()
endforeach()

# The log service under systemd (Linux): the unit and the entry that creates its user.
if(TARGET trqlogd AND NOT WIN32)
  set(TRQ_LOG_ROOT /srv CACHE PATH "Where the products' log directories lie; the service may write only below it")
  set(TRQ_SYSTEMD_UNIT_DIR ${CMAKE_INSTALL_LIBDIR}/systemd/system CACHE PATH "Where the systemd unit is installed")
  # The unit names the program below the prefix that the installation uses
  # (cmake --install --prefix), which is known only when it runs; so it is
  # written straight to its place then (no file in the build tree, which
  # installations into several prefixes at once would share).
  install(CODE "
    set(TRQ_LOG_ROOT \"${TRQ_LOG_ROOT}\")
    set(TRQ_UNIT_STATE_DIR \"${TRQ_UNIT_STATE_DIR}\")
    set(TRQ_FULL_SBINDIR \"${CMAKE_INSTALL_SBINDIR}\")
    if(NOT IS_ABSOLUTE \"\${TRQ_FULL_SBINDIR}\")
      set(TRQ_FULL_SBINDIR \"\${CMAKE_INSTALL_PREFIX}/\${TRQ_FULL_SBINDIR}\")
    endif()
    set(unit_dir \"${TRQ_SYSTEMD_UNIT_DIR}\")
    if(NOT IS_ABSOLUTE \"\${unit_dir}\")
      set(unit_dir \"\${CMAKE_INSTALL_PREFIX}/\${unit_dir}\")
    endif()
    set(unit \"\$ENV{DESTDIR}\${unit_dir}/trqlogd.service\")
    message(STATUS \"Installing: \${unit}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/service/trqlogd.service.in\" \"\${unit}\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit}\")")
  install(FILES ${PROJECT_SOURCE_DIR}/service/trqlogd.sysusers DESTINATION ${CMAKE_INSTALL_LIBDIR}/sysusers.d
          RENAME trqlogd.conf)
endif()
