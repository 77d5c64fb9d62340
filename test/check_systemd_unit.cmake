# Checks the installed systemd unit of trqlogd with systemd-analyze: the unit
# is valid, and its sandbox keeps the exposure score low (--threshold counts tenths: 30 is an exposure of 3.0).
#   -DUNIT=path -DPROGRAM=path-of-the-built-trqlogd -DWORK=dir -DANALYZE=systemd-analyze
file(READ "${UNIT}" unit)
string(REGEX REPLACE "ExecStart=[^ \n]+" "ExecStart=${PROGRAM}" unit "${unit}")
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/trqlogd.service" "${unit}")
execute_process(COMMAND ${ANALYZE} verify --man=no "${WORK}/trqlogd.service"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "systemd-analyze verify failed:\n${out}${err}")
endif()
execute_process(COMMAND ${ANALYZE} security --offline=yes --threshold=30 "${WORK}/trqlogd.service"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX MATCH "Overall exposure level[^\n]*" level "${out}${err}")
message(STATUS "${level}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the unit's sandbox is weaker than expected:\n${out}${err}")
endif()
