#!/usr/bin/env bash
# Runs the reliability suite (the CTest entries labelled "suite") in every
# build and prints a table of the figures its tests report.
#
#   scripts/suite.sh            # the short form, as CI runs it
#   scripts/suite.sh --long     # the long form: the same tests, longer
#   TRQ_PRESETS="linux" scripts/suite.sh
#
# Builds and runs through scripts/test.sh (which installs what is missing);
# each test prints "FIGURE <name> <value> <unit>" lines, collected here from
# the CTest logs. Exits non-zero when a test fails.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

case "${1:-}" in
  --long) export TRQ_SUITE_LONG=1 ;;
  "") export TRQ_SUITE_LONG=0 ;;
  -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "usage: scripts/suite.sh [--long]" >&2; exit 2 ;;
esac
presets=${TRQ_PRESETS:-"linux linux-asan linux-tsan win32"}

TRQ_PRESETS="$presets" TRQ_CTEST_ARGS="-L suite -V" bash "$root/scripts/test.sh"
rc=$?

echo
printf '%-12s %-52s %14s  %s\n' build figure value unit
printf '%-12s %-52s %14s  %s\n' ------------ ---------------------------------------------------- -------------- ----
for preset in $presets; do
  log="$root/build/$preset-ctest.log"
  [ -f "$log" ] || continue
  # ctest -V puts "<test number>: " before each line of a test's output.
  grep -Eo 'FIGURE [^ ]+ [^ ]+ .*$' "$log" | sort -u -k2,2 |
    while read -r _ name value unit; do
      printf '%-12s %-52s %14s  %s\n' "$preset" "$name" "$value" "$unit"
    done
done
exit $rc
