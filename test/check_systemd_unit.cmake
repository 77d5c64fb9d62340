# Installs the tree into two fresh prefixes and checks the systemd unit of
# trqlogd as each installation left it: its ExecStart names the trqlogd of
# that prefix with a state directory below the unit's StateDirectory=,
# systemd-analyze verifies the unit, and its sandbox keeps the
# exposure score low (--threshold counts tenths: 30 is an exposure of 3.0).
# A --state-dir that ExecStart names is the one that trqlogd --stats and
# trqlog --service-log look in (UNIT_STATE_DIR, TRQ_UNIT_STATE_DIR).
#   -DBUILD_DIR=dir -DWORK=dir -DANALYZE=systemd-analyze -DUNIT_DIR=lib/systemd/system -DSBINDIR=sbin
#   -DUNIT_STATE_DIR=/var/lib/trqlogd/state
file(REMOVE_RECURSE "${WORK}")
foreach(name first second)
  set(prefix "${WORK}/${name}")
  execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}"
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "installing into ${prefix} failed:\n${err}")
  endif()
  set(unit "${prefix}/${UNIT_DIR}/trqlogd.service")
  file(STRINGS "${unit}" exec REGEX "^ExecStart=")
  if(NOT exec MATCHES "^ExecStart=${prefix}/${SBINDIR}/trqlogd ")
    message(FATAL_ERROR "the unit installed into ${prefix} starts '${exec}', not ${prefix}/${SBINDIR}/trqlogd")
  endif()
  if(exec MATCHES " --state-dir[= ]([^ ]+)" AND NOT CMAKE_MATCH_1 STREQUAL UNIT_STATE_DIR)
    message(FATAL_ERROR "the unit's --state-dir ${CMAKE_MATCH_1} is not ${UNIT_STATE_DIR}, where trqlogd --stats looks")
  endif()
  # The sandbox lets the service write below its state directory alone
  # (and the logs' root): every /var/lib path the unit gives it lies there.
  file(STRINGS "${unit}" state REGEX "^StateDirectory=")
  string(REGEX REPLACE "^StateDirectory=" "/var/lib/" state "${state}")
  file(STRINGS "${unit}" settings REGEX "^(ExecStart|Environment)=")
  string(REGEX MATCHALL "/var/lib/[^ ;]*" paths "${settings}")
  if(NOT paths)
    message(FATAL_ERROR "the unit installed into ${prefix} names no directory below /var/lib")
  endif()
  foreach(path IN LISTS paths)
    if(NOT path MATCHES "^${state}/")
      message(FATAL_ERROR "the unit installed into ${prefix} names ${path}, outside its state directory ${state}")
    endif()
  endforeach()
  if(NOT exec MATCHES " --state-dir ${state}/state( |$)")
    message(FATAL_ERROR "the unit installed into ${prefix} does not name ${state}/state as --state-dir: '${exec}'")
  endif()
  execute_process(COMMAND ${ANALYZE} verify --man=no "${unit}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "systemd-analyze verify failed on ${unit}:\n${out}${err}")
  endif()
endforeach()
execute_process(COMMAND ${ANALYZE} security --offline=yes --threshold=30 "${unit}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX MATCH "Overall exposure level[^\n]*" level "${out}${err}")
message(STATUS "${level}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the unit's sandbox is weaker than expected:\n${out}${err}")
endif()
