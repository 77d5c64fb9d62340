# trqlogd's sources, the one list of them: service/CMakeLists.txt and the
# fuzz build (test/suite/fuzz) include this file. One file per line. Sets
#   TRQLOGD_OS_SOURCES          the platform layer os/: one header per
#                               concept, implemented by os/posix/<concept>.cpp
#                               or os/win32/<concept>.cpp
#   TRQLOGD_CORE_SOURCES        everything else of the service but main.cpp,
#                               the same in both builds apart from the
#                               forwarder's TLS
#   TRQLOGD_PROGRAM_OS_SOURCES  what the program alone needs of os/ (how it
#                               is hosted, its descriptor limit)
set(TRQLOGD_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})
cmake_path(SET TRQLOGD_TOOLS_DIR NORMALIZE ${CMAKE_CURRENT_LIST_DIR}/../tools)
if(WIN32)
  set(TRQLOGD_OS_DIR ${TRQLOGD_SOURCE_DIR}/os/win32)
else()
  set(TRQLOGD_OS_DIR ${TRQLOGD_SOURCE_DIR}/os/posix)
endif()

set(TRQLOGD_OS_CONCEPTS
  clock
  net
  poller
  stop_signals
  files
  event_log
  service_manager
)
# The walk that makes directories is the same on both sides.
set(TRQLOGD_OS_SOURCES ${TRQLOGD_SOURCE_DIR}/os/make_directories.cpp)
foreach(concept IN LISTS TRQLOGD_OS_CONCEPTS)
  list(APPEND TRQLOGD_OS_SOURCES ${TRQLOGD_OS_DIR}/${concept}.cpp)
endforeach()

set(TRQLOGD_PROGRAM_OS_CONCEPTS
  service_host
  descriptor_limit
)
set(TRQLOGD_PROGRAM_OS_SOURCES)
foreach(concept IN LISTS TRQLOGD_PROGRAM_OS_CONCEPTS)
  list(APPEND TRQLOGD_PROGRAM_OS_SOURCES ${TRQLOGD_OS_DIR}/${concept}.cpp)
endforeach()

set(TRQLOGD_CORE_SOURCES
  ${TRQLOGD_SOURCE_DIR}/diag.cpp
  ${TRQLOGD_SOURCE_DIR}/log_directory.cpp
  ${TRQLOGD_SOURCE_DIR}/log_file_open.cpp
  ${TRQLOGD_SOURCE_DIR}/log_file_set.cpp
  ${TRQLOGD_SOURCE_DIR}/log_files.cpp
  ${TRQLOGD_SOURCE_DIR}/log_flush.cpp
  ${TRQLOGD_SOURCE_DIR}/log_name.cpp
  ${TRQLOGD_SOURCE_DIR}/log_retention.cpp
  ${TRQLOGD_SOURCE_DIR}/log_rewriter.cpp
  ${TRQLOGD_SOURCE_DIR}/log_write.cpp
  ${TRQLOGD_SOURCE_DIR}/open_file_budget.cpp
  ${TRQLOGD_SOURCE_DIR}/prometheus_text.cpp
  ${TRQLOGD_SOURCE_DIR}/retention.cpp
  ${TRQLOGD_SOURCE_DIR}/server.cpp
  ${TRQLOGD_SOURCE_DIR}/service_log.cpp
  ${TRQLOGD_SOURCE_DIR}/settings.cpp
  ${TRQLOGD_SOURCE_DIR}/settings_reload.cpp
  ${TRQLOGD_SOURCE_DIR}/stats.cpp
  ${TRQLOGD_SOURCE_DIR}/stats_file.cpp
  ${TRQLOGD_SOURCE_DIR}/stored_lines.cpp
  ${TRQLOGD_TOOLS_DIR}/common/log_config.cpp
  # Forwarding to log collectors.
  ${TRQLOGD_SOURCE_DIR}/forward/collector.cpp
  ${TRQLOGD_SOURCE_DIR}/forward/collector_url.cpp
  ${TRQLOGD_SOURCE_DIR}/forward/forward_settings.cpp
  ${TRQLOGD_SOURCE_DIR}/forward/forwarder.cpp
  ${TRQLOGD_SOURCE_DIR}/forward/position.cpp
  ${TRQLOGD_SOURCE_DIR}/forward/session.cpp
  ${TRQLOGD_SOURCE_DIR}/forward/syslog_message.cpp
)
# The forwarder's TLS (os/tls_stream.h): SChannel on Windows, GnuTLS
# elsewhere. It sits on the forwarder's sessions, so it is part of the core.
if(WIN32)
  list(APPEND TRQLOGD_CORE_SOURCES
    ${TRQLOGD_OS_DIR}/tls_certificate_check.cpp
    ${TRQLOGD_OS_DIR}/tls_certificate_file.cpp
    ${TRQLOGD_OS_DIR}/tls_stream.cpp
  )
else()
  list(APPEND TRQLOGD_CORE_SOURCES
    ${TRQLOGD_OS_DIR}/tls_stream.cpp
  )
endif()
