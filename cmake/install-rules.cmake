# Installation: the header, the library, the programs, a CMake package
# (find_package(TRQCommon CONFIG) gives TRQCommon::TRQCommonU2017) and a
# pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS TRQCommonU2017 EXPORT TRQCommonTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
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

# The programs, where this build makes them.
foreach(program trqreg trqlog)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
if(TARGET trqlogd)
  install(TARGETS trqlogd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
endif()

# Manual pages of the programs this build makes.
foreach(page trqreg:1 trqlog:1 trqlogd:8)
  string(REPLACE ":" ";" page "${page}")
  list(GET page 0 program)
  list(GET page 1 section)
  if(TARGET ${program} AND EXISTS ${PROJECT_SOURCE_DIR}/man/${program}.${section})
    install(FILES ${PROJECT_SOURCE_DIR}/man/${program}.${section} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endif()
endforeach()

# The log service under systemd: the unit and the entry that creates its user.
if(TARGET trqlogd)
  set(TRQ_LOG_ROOT /srv CACHE PATH "Where the products' log directories lie; the service may write only below it")
  set(TRQ_SYSTEMD_UNIT_DIR ${CMAKE_INSTALL_LIBDIR}/systemd/system CACHE PATH "Where the systemd unit is installed")
  set(TRQ_FULL_SBINDIR ${CMAKE_INSTALL_FULL_SBINDIR})
  configure_file(${PROJECT_SOURCE_DIR}/service/trqlogd.service.in ${PROJECT_BINARY_DIR}/trqlogd.service @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/trqlogd.service DESTINATION ${TRQ_SYSTEMD_UNIT_DIR})
  install(FILES ${PROJECT_SOURCE_DIR}/service/trqlogd.sysusers DESTINATION ${CMAKE_INSTALL_LIBDIR}/sysusers.d
          RENAME trqlogd.conf)
endif()
