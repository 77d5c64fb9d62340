#!/usr/bin/env bash
# trqlog --service-log: the log service's own log, the log trqlogd in
# STATE-DIR/log, read with every other option (-n, --since, --reverse,
# --kind, --output, --stats, --follow) from files written here in that
# layout; another log's files beside it and the service log's name outside
# log/ are not read; a missing state directory and a state directory without
# log/ are said by name; options that do not go with it are refused. Off
# Windows the installed service's state directory is found as trqlogd
# --stats finds it (TRQ_TEST_UNIT_STATE_DIR stands in for the unit's).
#   trqlog_service_log_test.sh path/to/trqlog path/to/trqlog_test_writer [RUNNER]
# RUNNER runs the two programs (wine, for trqlog.exe).
set -u
trqlog=$1 writer=$2
runner=(${3:+"$3"})
windows=0
case $trqlog in *.exe) windows=1 ;; esac
dir=$(mktemp -d)
follower=
trap '[ -n "$follower" ] && kill "$follower" 2>/dev/null; touch "$dir/release"; rm -rf "$dir"' EXIT
failures=0
export LC_ALL=C.UTF-8
# trqlog with its output through files (see trqlog_test.sh).
tl() {
  "${runner[@]}" "$trqlog" "$@" >"$dir/.out" 2>"$dir/.err" </dev/null
  local status=$?
  cat "$dir/.out"
  cat "$dir/.err" >&2
  return $status
}
check() {  # name expected actual
  if [ "$2" != "$3" ]; then
    printf 'FAIL %s\n--- expected\n%s\n--- got\n%s\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}
rec() { printf '2018/04/0%s +00:00,%s\r\n' "$1" "$2"; }

state=$dir/state
mkdir -p "$state/log" "$dir/empty"
{ rec "2 00:01:00" 'EVENT,0x00000001,trqlogd started,trqlogd:7:main:1,""'
  rec "2 00:02:00" 'ERROR,0x00000002,cannot write,trqlogd:7:main:2,"disk full"'; } >"$state/log/trqlogd1-20180402.log"
rec "3 00:01:00" 'EVENT,0x00000003,trqlogd stopped,trqlogd:7:main:3,""' >"$state/log/trqlogd1-20180403.log"
# Not the service's log: another log's files in log/, and the service log's
# name in the state directory itself.
rec "2 00:01:30" 'EVENT,0x00000009,another log,x:1:y:1,""' >"$state/log/ALM1-20180402.log"
rec "2 00:01:40" 'EVENT,0x00000009,not in log,x:1:y:1,""' >"$state/trqlogd1-20180402.log"

all="2018/04/02 00:01:00 +00:00,EVENT,0x00000001,trqlogd started,trqlogd:7:main:1,\"\"
2018/04/02 00:02:00 +00:00,ERROR,0x00000002,cannot write,trqlogd:7:main:2,\"disk full\"
2018/04/03 00:01:00 +00:00,EVENT,0x00000003,trqlogd stopped,trqlogd:7:main:3,\"\""
check all "$all" "$(tl --service-log --state-dir "$state")"
check state-dir-with-equals "$all" "$(tl --service-log --state-dir="$state")"
check last-one "$(tail -n 1 <<<"$all")" "$(tl --service-log --state-dir "$state" -n 1)"
check reverse "$(tac <<<"$all")" "$(tl --reverse --service-log --state-dir "$state")"
check since "$(tail -n 2 <<<"$all")" "$(tl --service-log --state-dir "$state" --since '2018/04/02 00:01:30 +00:00')"
check kind "$(sed -n 2p <<<"$all")" "$(tl --service-log --state-dir "$state" --kind error)"
check csv '2018/04/02 00:02:00 +00:00,ERROR,0x00000002,cannot write,trqlogd,7,main,2,"""disk full"""' \
  "$(tl --service-log --state-dir "$state" --output csv --kind ERROR)"
check json-text '"text":"trqlogd stopped"' "$(tl --service-log --state-dir "$state" --output json -n 1 | grep -o '"text":"[^"]*"')"
stats=$(tl --service-log --state-dir "$state" --stats)
check stats-counts "ERROR 1 EVENT 2" "$(awk '$1 == "EVENT" || $1 == "ERROR" { print $1, $2 }' <<<"$stats" | sort | paste -sd ' ')"

# What is missing is said by name, with exit status 2.
tl --service-log --state-dir "$dir/none" >/dev/null 2>"$dir/err"; check missing-state-dir 2 $?
grep -q "state directory .*none.* does not exist" "$dir/err" || { printf 'FAIL missing-state-dir-message: %s\n' "$(cat "$dir/err")"; failures=$((failures + 1)); }
tl --service-log --state-dir "$dir/empty" >/dev/null 2>"$dir/err"; check missing-log-dir 2 $?
grep -q "own log directory .*empty.log does not exist" "$dir/err" || { printf 'FAIL missing-log-dir-message: %s\n' "$(cat "$dir/err")"; failures=$((failures + 1)); }

# Options that do not go with it: usage, exit status 1.
tl --service-log --state-dir "$state" ALM >/dev/null 2>&1; check with-a-log 1 $?
tl --state-dir "$state" ALM >/dev/null 2>&1; check state-dir-alone 1 $?
tl --service-log --dir "$state/log" >/dev/null 2>&1; check with-dir 1 $?
tl --help | grep -q -- --service-log; check help 0 $?

if [ $windows -eq 0 ]; then
  check installed "$all" "$(TRQ_TEST_UNIT_STATE_DIR=$state tl --service-log)"
  TRQ_TEST_UNIT_STATE_DIR=$dir/none tl --service-log >/dev/null 2>"$dir/err"; check not-installed 2 $?
  grep -q "no installed trqlogd found; give its state directory with --state-dir" "$dir/err" \
    || { printf 'FAIL not-installed-message: %s\n' "$(cat "$dir/err")"; failures=$((failures + 1)); }
fi

# --follow: a line the service appends to its log shows (60 s at most).
"${runner[@]}" "$trqlog" --service-log --state-dir "$state" --follow >"$dir/followed" 2>"$dir/follow.err" </dev/null &
follower=$!
shown() {
  local tries=0
  until grep -qF -- "$1" "$dir/followed"; do
    [ $tries -ge 600 ] && return 1
    sleep 0.1
    tries=$((tries + 1))
  done
}
shown "trqlogd stopped" || { printf 'FAIL follow: the records before the append are not shown\n'; failures=$((failures + 1)); }
"${runner[@]}" "$writer" append "$state/log/trqlogd1-20180403.log" "$dir/release" \
  '2018/04/03 00:02:00 +00:00,EVENT,0x00000004,trqlogd started again,trqlogd:8:main:1,""' </dev/null &
held=$!
shown "started again" || { printf 'FAIL follow: the appended record is not shown\n'; failures=$((failures + 1)); }
touch "$dir/release"
wait "$held"
kill "$follower"; wait "$follower" 2>/dev/null; follower=
check follow "$all
2018/04/03 00:02:00 +00:00,EVENT,0x00000004,trqlogd started again,trqlogd:8:main:1,\"\"" "$(cat "$dir/followed")"
check follow-errors "" "$(cat "$dir/follow.err")"

[ $failures -eq 0 ] && echo "trqlog --service-log: all checks passed"
exit $failures
