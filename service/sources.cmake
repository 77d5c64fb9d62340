# trqlogd's core sources (trqlogd_core, everything of the service but
# main.cpp), the one list of them: service/CMakeLists.txt and the fuzz build
# (test/suite/fuzz) include this file. Sets TRQLOGD_CORE_SOURCES, with the
# platform's files of the platform being built for. One file per line.
set(TRQLOGD_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})
cmake_path(SET TRQLOGD_TOOLS_DIR NORMALIZE ${CMAKE_CURRENT_LIST_DIR}/../tools)
set(TRQLOGD_CORE_SOURCES
  ${TRQLOGD_SOURCE_DIR}/diag.cpp
  ${TRQLOGD_SOURCE_DIR}/log_file_open.cpp
  ${TRQLOGD_SOURCE_DIR}/log_file_set.cpp
  ${TRQLOGD_SOURCE_DIR}/log_files.cpp
  ${TRQLOGD_SOURCE_DIR}/log_flush.cpp
  ${TRQLOGD_SOURCE_DIR}/log_rewriter.cpp
  ${TRQLOGD_SOURCE_DIR}/log_write.cpp
  ${TRQLOGD_SOURCE_DIR}/open_file_budget.cpp
  ${TRQLOGD_SOURCE_DIR}/stored_lines.cpp
  ${TRQLOGD_SOURCE_DIR}/log_name.cpp
  ${TRQLOGD_SOURCE_DIR}/server.cpp
  ${TRQLOGD_SOURCE_DIR}/settings.cpp
  ${TRQLOGD_SOURCE_DIR}/stats.cpp
  ${TRQLOGD_SOURCE_DIR}/stats_file.cpp
  ${TRQLOGD_SOURCE_DIR}/log_directory.cpp
  ${TRQLOGD_TOOLS_DIR}/common/log_config.cpp
  # Forwarding to log collectors: the parts that are the same in both builds.
  ${TRQLOGD_SOURCE_DIR}/forward/collector.cpp
  ${TRQLOGD_SOURCE_DIR}/forward/collector_url.cpp
  ${TRQLOGD_SOURCE_DIR}/forward/forward_settings.cpp
  ${TRQLOGD_SOURCE_DIR}/forward/position.cpp
  ${TRQLOGD_SOURCE_DIR}/forward/syslog_message.cpp
  ${TRQLOGD_SOURCE_DIR}/forward/forwarder.cpp
  ${TRQLOGD_SOURCE_DIR}/forward/session.cpp
)
if(WIN32)
  list(APPEND TRQLOGD_CORE_SOURCES
    ${TRQLOGD_SOURCE_DIR}/sys/files_win32.cpp
    ${TRQLOGD_SOURCE_DIR}/event_loop_win32.cpp
    # The forwarder's calls of Win32 and Winsock, its TLS with SChannel.
    ${TRQLOGD_SOURCE_DIR}/forward/tls_stream_win32.cpp
    ${TRQLOGD_SOURCE_DIR}/forward/fwd_os_win32.cpp
  )
else()
  list(APPEND TRQLOGD_CORE_SOURCES
    ${TRQLOGD_SOURCE_DIR}/sys/files_posix.cpp
    ${TRQLOGD_SOURCE_DIR}/event_loop_posix.cpp
    # The forwarder's POSIX calls, its TLS with GnuTLS.
    ${TRQLOGD_SOURCE_DIR}/forward/tls_stream.cpp
    ${TRQLOGD_SOURCE_DIR}/forward/fwd_os_posix.cpp
  )
endif()
