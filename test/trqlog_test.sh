#!/usr/bin/env bash
# trqlog against small logs written here: order, filters, formats, exit
# statuses, and --follow across an append and a new file.
#   trqlog_test.sh path/to/trqlog
set -u
trqlog=$1
dir=$(mktemp -d)
follower=
trap '[ -n "$follower" ] && kill "$follower" 2>/dev/null; rm -rf "$dir"' EXIT
failures=0
check() {  # name expected actual
  if [ "$2" != "$3" ]; then
    printf 'FAIL %s\n--- expected\n%s\n--- got\n%s\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}
rec() { printf '2018/04/0%s +00:00,%s\r\n' "$1" "$2"; }
{ rec "2 00:01:00" 'EVENT,0x00000001,hi, there,/bin/app:7:main:17,"say ""x"""'; rec "2 00:02:00" "DEBUG,0x00000002,d,/bin/app:7:main:18,\"dd\""; } > "$dir/L1-20180402.log"
: > "$dir/L1-20180403.log"
{ rec "4 00:01:00" "HISTORY,a,b,,,,,,,,j"; rec "4 00:02:00" "EVENT,0x00000003,third,/bin/app:7:main:19,\"\""; } > "$dir/L1-20180404.log"

all=$("$trqlog" --dir "$dir" L)
check order "2018/04/02 00:01:00 +00:00,EVENT,0x00000001,hi, there,/bin/app:7:main:17,\"say \"\"x\"\"\"
2018/04/02 00:02:00 +00:00,DEBUG,0x00000002,d,/bin/app:7:main:18,\"dd\"
2018/04/04 00:01:00 +00:00,HISTORY,a,b,,,,,,,,j
2018/04/04 00:02:00 +00:00,EVENT,0x00000003,third,/bin/app:7:main:19,\"\"" "$all"
check last-two "$(printf '%s\n' "$all" | tail -n 2)" "$("$trqlog" --dir "$dir" -n 2 L)"
check reverse "$(printf '%s\n' "$all" | tac)" "$("$trqlog" --dir "$dir" --reverse L)"
check since-until "$(printf '%s\n' "$all" | sed -n 2,3p)" \
  "$("$trqlog" --dir "$dir" --since '2018/04/02 09:02:00 +09:00' --until '2018/04/04 00:01:00.500 +00:00' L)"
check kind "$(printf '%s\n' "$all" | grep ',EVENT,')" "$("$trqlog" --dir "$dir" --kind event L)"
check json '{"time":"2018/04/02 00:01:00 +00:00","kind":"EVENT","code":"0x00000001","text":"hi, there","executable":"/bin/app","process":"7","source":"main","line":"17","detail":"say \"x\"","record":"2018/04/02 00:01:00 +00:00,EVENT,0x00000001,hi, there,/bin/app:7:main:17,\"say \"\"x\"\"\""}' \
  "$("$trqlog" --dir "$dir" --output json -n 1 --reverse --kind EVENT --until '2018/04/03 00:00:00 +00:00' L)"
check csv '2018/04/04 00:01:00 +00:00,HISTORY,a,b,,,,,,,,j' "$("$trqlog" --dir "$dir" --output csv --kind HISTORY L)"

"$trqlog" --dir "$dir" --since 'not a time' L 2>/dev/null; check bad-time 3 $?
"$trqlog" --dir "$dir/none" L 2>/dev/null; check no-files 2 $?
TRQ_REGISTRY="$dir/registry.db" "$trqlog" L 2>"$dir/err"; check not-configured 2 $?
# The first line names the product and where it came from; the second the cause.
check no-store "trqlog: the registry store $dir/registry.db does not exist (TRQ_REGISTRY names no file)" \
  "$(sed -n 2p "$dir/err" | cut -d';' -f1)"
check no-store-made 1 "$([ -e "$dir/registry.db" ]; echo $?)"
"$trqlog" --output xml L 2>/dev/null; check bad-output 1 $?
"$trqlog" 2>/dev/null; check no-log 1 $?
"$trqlog" --help | grep -q -- --follow; check help 0 $?

# Options: a value after the option or after '=', options before or after
# the log, and one wording for a bad option (exit status 1).
check since-equals "$(printf '%s\n' "$all" | sed -n 2,3p)" \
  "$("$trqlog" --dir="$dir" --since='2018/04/02 09:02:00 +09:00' --until='2018/04/04 00:01:00.500 +00:00' L)"
check options-after-log "$(printf '%s\n' "$all" | tail -n 2)" "$("$trqlog" L --dir "$dir" -n 2)"
check kind-equals "$(printf '%s\n' "$all" | grep ',EVENT,')" "$("$trqlog" --dir "$dir" --kind=event L)"
bad() {  # name expected-message args...
  local name=$1 expected=$2
  shift 2
  local out status
  out=$("$trqlog" "$@" 2>&1 >/dev/null)
  status=$?
  check "$name" "$expected
see trqlog --help
1" "$out
$status"
}
bad unknown "trqlog: unknown option '--bogus'" --bogus --dir "$dir" L
bad unknown-with-value "trqlog: unknown option '--bogus'" --bogus=1 --dir "$dir" L
bad unknown-short "trqlog: unknown option '-x'" -x --dir "$dir" L
bad missing-value "trqlog: option '--since' needs a value" --dir "$dir" L --since
bad missing-short-value "trqlog: option '-n' needs a value" --dir "$dir" L -n
bad value-not-taken "trqlog: option '--reverse' takes no value" --reverse=yes --dir "$dir" L
bad ambiguous "trqlog: option '--s' is ambiguous" --s x --dir "$dir" L
bad two-logs "trqlog: one log at a time" --dir "$dir" L M
bad bad-kind "trqlog: unknown kind X (ERROR, EVENT, BDATA, DEBUG, HISTORY)" --kind=EVENT,X --dir "$dir" L
"$trqlog" --dir "$dir" --since='not a time' L 2>/dev/null; check bad-time-equals 3 $?

# --stats: counts per kind, then one row an hour (local time; TZ fixes it),
# the bar scaled to the busiest hour with the ERROR share in front.
mkdir "$dir/stats"
{ rec "6 10:05:00" 'EVENT,0x00000001,a,/bin/app:7:main:17,""'
  rec "6 10:20:00" 'ERROR,0x27000116,b,/bin/app:7:main:18,0x0042:main:3:"F"'
  rec "6 10:40:00" 'EVENT,0x00000001,c,/bin/app:7:main:19,""'
  rec "6 10:50:00" 'DEBUG,0x00000002,d,/bin/app:7:main:20,"x"'
  rec "6 12:10:00" 'ERROR,0x27000116,e,/bin/app:7:main:21,0x0042:main:3:"F"'
  printf '12345,EVENT,a stamp that does not parse\r\n'; } > "$dir/stats/S1-20180406.log"
{ rec "6 18:00:00" 'HISTORY,h,,,,,,,,,'; rec "6 18:30:00" 'ALARM,of a kind of its own'; } > "$dir/stats/S2-20180406.log"
bar() { printf "%$1s" '' | tr ' ' '!'; printf "%$2s" '' | tr ' ' '#'; }
check stats "log S: 8 records, 2018/04/06 10:05:00 +00:00 to 2018/04/06 18:30:00 +00:00

kind      records   share
ERROR           2   25.0%
EVENT           3   37.5%
BDATA           0    0.0%
DEBUG           1   12.5%
HISTORY         1   12.5%
other           1   12.5%

1 records without a time stamp are not in the hours below.

hour (local)      records  errors  (# records, ! ERROR; 50 marks = 4 records)
2018/04/06 10:00        4       1  $(bar 13 37)
2018/04/06 11:00        0       0  
2018/04/06 12:00        1       1  $(bar 13 0)
  ... 5 hours without records
2018/04/06 18:00        2       0  $(bar 0 25)" "$(TZ=UTC "$trqlog" --dir "$dir/stats" --stats S)"
check stats-zone "2018/04/06 19:00        4       1  $(bar 13 37)" \
  "$(TZ=Asia/Tokyo "$trqlog" --dir "$dir/stats" --stats S | grep '^2018/04/06 19')"
check stats-since-until-kind "log S: 2 records, 2018/04/06 10:20:00 +00:00 to 2018/04/06 12:10:00 +00:00" \
  "$(TZ=UTC "$trqlog" --dir "$dir/stats" --stats --kind ERROR --since '2018/04/06 10:10:00 +00:00' \
     --until '2018/04/06 17:00:00 +00:00' S | head -n 1)"
check stats-nothing "log S: no records" \
  "$("$trqlog" --dir "$dir/stats" --stats --since '2019/01/01 00:00:00 +00:00' S)"
"$trqlog" --dir "$dir/stats" --stats --follow S 2>/dev/null; check stats-follow 1 $?
"$trqlog" --dir "$dir/none" --stats S 2>/dev/null; check stats-no-files 2 $?
"$trqlog" --help | grep -q -- --stats; check help-stats 0 $?

# Control characters in a record: escaped in the text output, so that a
# record cannot retitle the terminal (ESC ] ... BEL) or draw a forged record
# over itself (a lone CR); a backslash doubled only where it would read as an
# escape; --raw gives the bytes as they are.
mkdir "$dir/controls"
esc=$(printf '\033') bel=$(printf '\007') cr=$(printf '\r') tab=$(printf '\t') del=$(printf '\177')
line1="2018/04/07 00:01:00 +00:00,EVENT,0x1,a${esc}]0;title${bel}b${cr}ERROR forged${tab}t${del}$(printf '\001\037'),/bin/app:7:main:1,\"\""
line2='2018/04/07 00:02:00 +00:00,EVENT,0x1,D:\Prod\LOG C:\temp\new \x1b \\ \'"${esc}"' end\,D:\app.exe:7:main:2,""'
printf '%s\r\n' "$line1" "$line2" > "$dir/controls/C1-20180407.log"
check escaped '2018/04/07 00:01:00 +00:00,EVENT,0x1,a\x1b]0;title\ab\rERROR forged\tt\x7f\x01\x1f,/bin/app:7:main:1,""
2018/04/07 00:02:00 +00:00,EVENT,0x1,D:\Prod\LOG C:\\temp\\new \\x1b \\\ \\\x1b end\,D:\\app.exe:7:main:2,""' \
  "$("$trqlog" --dir "$dir/controls" C)"
"$trqlog" --dir "$dir/controls" --raw C > "$dir/raw.out"
printf '%s\n' "$line1" "$line2" | cmp -s - "$dir/raw.out"; check raw 0 $?
check escaped-json '"a\u001b]0;title\u0007b\u000dERROR forged\u0009t'"${del}"'\u0001\u001f"' \
  "$("$trqlog" --dir "$dir/controls" --output json --until '2018/04/07 00:01:00 +00:00' C | sed 's/.*"text":\("[^"]*"\).*/\1/')"
"$trqlog" --dir "$dir/controls" --raw --output json C >/dev/null 2>&1; check raw-json 1 $?
"$trqlog" --help | grep -q -- --raw; check help-raw 0 $?

# --follow: what is appended and what a new file holds, each once.
"$trqlog" --dir "$dir" --follow --kind EVENT,HISTORY L > "$dir/followed" &
follower=$!
sleep 1
rec "4 00:03:00" "EVENT,0x00000004,appended,/bin/app:7:main:20,\"\"" >> "$dir/L1-20180404.log"
sleep 1
rec "5 00:01:00" "EVENT,0x00000005,new file,/bin/app:7:main:21,\"\"" > "$dir/L1-20180405.log"
sleep 1
rec "5 00:02:00" "HISTORY,k,,,,,,,,," >> "$dir/L1-20180405.log"
sleep 1.5
kill "$follower"; wait "$follower" 2>/dev/null; follower=
check follow "$(printf '%s\n' "$all" | grep -v DEBUG)
2018/04/04 00:03:00 +00:00,EVENT,0x00000004,appended,/bin/app:7:main:20,\"\"
2018/04/05 00:01:00 +00:00,EVENT,0x00000005,new file,/bin/app:7:main:21,\"\"
2018/04/05 00:02:00 +00:00,HISTORY,k,,,,,,,,," "$(cat "$dir/followed")"

[ $failures -eq 0 ] && echo "trqlog: all checks passed"
exit $failures
