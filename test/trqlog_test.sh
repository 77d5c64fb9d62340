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
TRQ_REGISTRY="$dir/registry.db" "$trqlog" L 2>/dev/null; check not-configured 2 $?
"$trqlog" --output xml L 2>/dev/null; check bad-output 1 $?
"$trqlog" 2>/dev/null; check no-log 1 $?
"$trqlog" --help | grep -q -- --follow; check help 0 $?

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
