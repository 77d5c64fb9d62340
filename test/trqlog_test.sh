#!/usr/bin/env bash
# trqlog against small logs written here: order, filters, formats, exit
# statuses, text outside ASCII, and --follow across appends, new files and a
# rewrite by a writer that holds the file open as the log service does.
#   trqlog_test.sh path/to/trqlog path/to/trqlog_test_writer [RUNNER]
# RUNNER runs the two programs (wine, for trqlog.exe): the expected output
# is the same in both builds, byte for byte, since trqlog writes the same
# UTF-8 bytes with LF line ends to a file or pipe on Windows too.
set -u
trqlog=$1 writer=$2
runner=(${3:+"$3"})
windows=0
case $trqlog in *.exe) windows=1 ;; esac
dir=$(mktemp -d)
follower=
trap '[ -n "$follower" ] && kill "$follower" 2>/dev/null; rm -rf "$dir"' EXIT
failures=0
# Wine reads the command line's bytes in the locale's character set.
export LC_ALL=C.UTF-8
# trqlog with its standard output and error through files rather than the
# pipes of $(...): helper processes that Wine may start would hold a pipe
# open and keep the script waiting.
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
{ rec "2 00:01:00" 'EVENT,0x00000001,hi, there,/bin/app:7:main:17,"say ""x"""'; rec "2 00:02:00" "DEBUG,0x00000002,d,/bin/app:7:main:18,\"dd\""; } > "$dir/L1-20180402.log"
: > "$dir/L1-20180403.log"
{ rec "4 00:01:00" "HISTORY,a,b,,,,,,,,j"; rec "4 00:02:00" "EVENT,0x00000003,third,/bin/app:7:main:19,\"\""; } > "$dir/L1-20180404.log"

all=$(tl --dir "$dir" L)
check order "2018/04/02 00:01:00 +00:00,EVENT,0x00000001,hi, there,/bin/app:7:main:17,\"say \"\"x\"\"\"
2018/04/02 00:02:00 +00:00,DEBUG,0x00000002,d,/bin/app:7:main:18,\"dd\"
2018/04/04 00:01:00 +00:00,HISTORY,a,b,,,,,,,,j
2018/04/04 00:02:00 +00:00,EVENT,0x00000003,third,/bin/app:7:main:19,\"\"" "$all"
check last-two "$(printf '%s\n' "$all" | tail -n 2)" "$(tl --dir "$dir" -n 2 L)"
check reverse "$(printf '%s\n' "$all" | tac)" "$(tl --dir "$dir" --reverse L)"
check since-until "$(printf '%s\n' "$all" | sed -n 2,3p)" \
  "$(tl --dir "$dir" --since '2018/04/02 09:02:00 +09:00' --until '2018/04/04 00:01:00.500 +00:00' L)"
check kind "$(printf '%s\n' "$all" | grep ',EVENT,')" "$(tl --dir "$dir" --kind event L)"
check json '{"time":"2018/04/02 00:01:00 +00:00","kind":"EVENT","code":"0x00000001","text":"hi, there","executable":"/bin/app","process":"7","source":"main","line":"17","detail":"say \"x\"","record":"2018/04/02 00:01:00 +00:00,EVENT,0x00000001,hi, there,/bin/app:7:main:17,\"say \"\"x\"\"\""}' \
  "$(tl --dir "$dir" --output json -n 1 --reverse --kind EVENT --until '2018/04/03 00:00:00 +00:00' L)"
check csv '2018/04/04 00:01:00 +00:00,HISTORY,a,b,,,,,,,,j' "$(tl --dir "$dir" --output csv --kind HISTORY L)"

tl --dir "$dir" --since 'not a time' L 2>/dev/null; check bad-time 3 $?
tl --dir "$dir/none" L 2>/dev/null; check no-files 2 $?
TRQ_REGISTRY="$dir/registry.db" tl L 2>"$dir/err"; check not-configured 2 $?
# The first line names the product and where it came from; the second the
# cause. (Off Windows only: on Windows the registry is the system's.)
[ $windows -eq 1 ] || check no-store "trqlog: the registry store $dir/registry.db does not exist (TRQ_REGISTRY names no file)" \
  "$(sed -n 2p "$dir/err" | cut -d';' -f1)"
check no-store-made 1 "$([ -e "$dir/registry.db" ]; echo $?)"
tl --output xml L 2>/dev/null; check bad-output 1 $?
tl 2>/dev/null; check no-log 1 $?
tl --help | grep -q -- --follow; check help 0 $?

# Options: a value after the option or after '=', options before or after
# the log, and one wording for a bad option (exit status 1).
check since-equals "$(printf '%s\n' "$all" | sed -n 2,3p)" \
  "$(tl --dir="$dir" --since='2018/04/02 09:02:00 +09:00' --until='2018/04/04 00:01:00.500 +00:00' L)"
check options-after-log "$(printf '%s\n' "$all" | tail -n 2)" "$(tl L --dir "$dir" -n 2)"
check kind-equals "$(printf '%s\n' "$all" | grep ',EVENT,')" "$(tl --dir "$dir" --kind=event L)"
bad() {  # name expected-message args...
  local name=$1 expected=$2
  shift 2
  local out status
  out=$(tl "$@" 2>&1 >/dev/null)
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
tl --dir "$dir" --since='not a time' L 2>/dev/null; check bad-time-equals 3 $?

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
2018/04/06 18:00        2       0  $(bar 0 25)" "$(TZ=UTC tl --dir "$dir/stats" --stats S)"
check stats-zone "2018/04/06 19:00        4       1  $(bar 13 37)" \
  "$(TZ=Asia/Tokyo tl --dir "$dir/stats" --stats S | grep '^2018/04/06 19')"
check stats-since-until-kind "log S: 2 records, 2018/04/06 10:20:00 +00:00 to 2018/04/06 12:10:00 +00:00" \
  "$(TZ=UTC tl --dir "$dir/stats" --stats --kind ERROR --since '2018/04/06 10:10:00 +00:00' \
     --until '2018/04/06 17:00:00 +00:00' S | head -n 1)"
check stats-nothing "log S: no records" \
  "$(tl --dir "$dir/stats" --stats --since '2019/01/01 00:00:00 +00:00' S)"
tl --dir "$dir/stats" --stats --follow S 2>/dev/null; check stats-follow 1 $?
tl --dir "$dir/none" --stats S 2>/dev/null; check stats-no-files 2 $?
tl --help | grep -q -- --stats; check help-stats 0 $?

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
  "$(tl --dir "$dir/controls" C)"
tl --dir "$dir/controls" --raw C > "$dir/raw.out"
printf '%s\n' "$line1" "$line2" | cmp -s - "$dir/raw.out"; check raw 0 $?
check escaped-json '"a\u001b]0;title\u0007b\u000dERROR forged\u0009t'"${del}"'\u0001\u001f"' \
  "$(tl --dir "$dir/controls" --output json --until '2018/04/07 00:01:00 +00:00' C | sed 's/.*"text":\("[^"]*"\).*/\1/')"
tl --dir "$dir/controls" --raw --output json C >/dev/null 2>&1; check raw-json 1 $?
tl --help | grep -q -- --raw; check help-raw 0 $?

# A zero byte inside a record: the library's cursor ends the file there;
# trqlog shows that record whole, the zero byte escaped as other control
# characters are, and every record after it, in every form and direction,
# also where the zero byte is in the last record of a file or in a line
# that is no record. (bash holds no zero byte in a string: csv and --raw,
# which keep the bytes, are compared as files.)
mkdir "$dir/zero"
zrec() { printf "2018/04/1$1 +00:00,EVENT,0x1,$2,/bin/app:7:main:$3,\"\"\r\n"; }
{ zrec "0 00:01:00" 'first' 1; zrec "0 00:02:00" 'sec\0ond' 2; zrec "0 00:03:00" 'third' 3; } > "$dir/zero/Z1-20180410.log"
{ zrec "1 00:01:00" 'fourth' 4; printf 'no record \0 here\r\n'; zrec "1 00:02:00" 'fifth' 5
  zrec "1 00:03:00" 'sixth\0' 6; } > "$dir/zero/Z1-20180411.log"
{ zrec "2 00:01:00" 'seventh' 7; } > "$dir/zero/Z1-20180412.log"
zline() { printf '2018/04/1%s +00:00,EVENT,0x1,%s,/bin/app:7:main:%s,""' "$1" "$2" "$3"; }
zall="$(zline "0 00:01:00" first 1)
$(zline "0 00:02:00" 'sec\x00ond' 2)
$(zline "0 00:03:00" third 3)
$(zline "1 00:01:00" fourth 4)
$(zline "1 00:02:00" fifth 5)
$(zline "1 00:03:00" 'sixth\x00' 6)
$(zline "2 00:01:00" seventh 7)"
zsome() { printf '%s\n' "$zall" | sed -n "$1"; }
zero_case() {  # name expected args...
  local name=$1 expected=$2
  shift 2
  check "zero-$name" "$expected" "$(tl --dir "$dir/zero" "$@" Z)"
}
zero_case all "$zall"
zero_case last-three "$(zsome 5,7p)" -n 3
zero_case last-of-a-file "$(zsome 3,4p)" -n 2 --until '2018/04/11 00:01:00 +00:00'
zero_case reverse "$(printf '%s\n' "$zall" | tac)" --reverse
zero_case since-after-a-cut-record "$(zsome 3,7p)" --since '2018/04/10 00:02:30 +00:00'
zero_case since-at-the-end-of-a-file "$(zsome 6,7p)" --since '2018/04/11 00:03:00 +00:00'
zero_case until "$(zsome 1,5p)" --until '2018/04/11 00:02:00 +00:00'
zero_case kind "$(zsome 2p)" --kind event -n 1 --until '2018/04/10 00:02:00 +00:00'
check zero-json "7 \"text\":\"sec\\u0000ond\"" \
  "$(tl --dir "$dir/zero" --output json Z | wc -l | tr -d ' ') $(tl --dir "$dir/zero" --output json Z | sed -n 2p | grep -o '"text":"[^"]*"')"
check zero-stats "log Z: 7 records, 2018/04/10 00:01:00 +00:00 to 2018/04/12 00:01:00 +00:00" \
  "$(tl --dir "$dir/zero" --stats Z | head -n 1)"
cat "$dir"/zero/Z1-2018041[012].log | tr -d '\r' | grep -a '^2' > "$dir/zero.raw"
tl --dir "$dir/zero" --raw Z > "$dir/zero.out"; cmp -s "$dir/zero.raw" "$dir/zero.out"; check zero-raw 0 $?
sed 's|/bin/app:7:main:\([0-9]\),""$|/bin/app,7,main,\1,|' "$dir/zero.raw" > "$dir/zero.csv"
tl --dir "$dir/zero" --output csv Z > "$dir/zero.out"; cmp -s "$dir/zero.csv" "$dir/zero.out"; check zero-csv 0 $?

# The record with the zero byte is read on from the file in blocks of 64
# KiB from the zero byte: here its CR ends one block and its LF begins the
# next, and the record after it is a record of its own.
mkdir "$dir/zero-edge"
{ printf '2018/04/14 00:01:00 +00:00,EVENT,0x1,ab\0'; head -c 65534 /dev/zero | tr '\0' y; printf '\r\n'
  zrec "4 00:02:00" next 2; } > "$dir/zero-edge/E1-20180414.log"
tr -d '\r' < "$dir/zero-edge/E1-20180414.log" > "$dir/zero-edge.raw"
tl --dir "$dir/zero-edge" --raw E > "$dir/zero.out"; cmp -s "$dir/zero-edge.raw" "$dir/zero.out"; check zero-block-edge 0 $?

# A record far longer than what is shown of it: trqlog's memory stays
# within a small multiple of the file the library maps (the view is the
# file), in every form, and what is shown ends in the cut's note. The
# growth of the peak resident set over that of the same form on a small log
# is held to 1.5 times the file (the view, and room for the pieces): one
# whole copy of the record, in any form, goes past that. With --max-line=0
# the text and --raw forms stay so too; csv and json, which hold the text
# once to name its fields, within 2.5 times.
if [ ! -x /usr/bin/time ]; then
  echo "SKIP long-record: /usr/bin/time (GNU time, for the peak resident set) is missing"
else
  mkdir "$dir/long"
  long_mib=64
  xs() { head -c "$1" /dev/zero | tr '\0' x; }
  { printf '2018/04/13 00:01:00 +00:00,EVENT,0x1,'; xs $((long_mib * 1048576)); printf ',/bin/app:7:main:1,""\r\n'
    zrec "3 00:02:00" after 2; } > "$dir/long/G1-20180413.log"
  size=$(wc -c < "$dir/long/G1-20180413.log")
  stored=$((size - 2 - $(zline "3 00:02:00" after 2 | wc -c) - 2))
  # Peak resident set in KiB of trqlog with ARGS..., its output in $dir/.out.
  # In an address-sanitizer build the freed pieces are not held back in its
  # quarantine, which would count hundreds of MiB that trqlog has freed.
  peak() {
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0" \
      /usr/bin/time -f %M -o "$dir/.rss" "${runner[@]}" "$trqlog" "$@" >"$dir/.out" 2>/dev/null </dev/null
    tail -n 1 "$dir/.rss"
  }
  # ThreadSanitizer keeps shadow memory for every byte that trqlog touches,
  # several times its size: the peaks say nothing of trqlog's own there. The
  # output is checked all the same; the bound in the other builds.
  measure_memory=1
  if [[ ${TRQ_SANITIZE:-} == *thread* ]]; then
    measure_memory=0
    echo "SKIP long-record memory bound: ThreadSanitizer's shadow memory counts each byte several times over"
  fi
  # The growth for a form over the small log, held to FACTOR/2 of the file.
  bounded() {  # name factor-in-halves args...
    local name=$1 halves=$2
    shift 2
    local small big
    if [ $measure_memory -eq 0 ]; then
      "${runner[@]}" "$trqlog" --dir "$dir/long" "$@" G >"$dir/.out" 2>/dev/null </dev/null
      return
    fi
    small=$(peak --dir "$dir/zero" "$@" Z)
    big=$(peak --dir "$dir/long" "$@" G)
    echo "FIGURE long-record $name: peak $big KiB for a $((size / 1048576)) MiB record, $small KiB for a small log"
    if [ $(( (big - small) * 1024 * 2 )) -gt $(( halves * size )) ]; then
      printf 'FAIL long-record-memory-%s: peak %s KiB, %s KiB more than for a small log; bound %s/2 of the %s-byte file\n' \
        "$name" "$big" $((big - small)) "$halves" "$size"
      failures=$((failures + 1))
    fi
  }
  note=" [cut: 1048576 of $stored bytes]"
  after_line=$(zline "3 00:02:00" after 2)
  bounded text 3
  { printf '2018/04/13 00:01:00 +00:00,EVENT,0x1,'; xs $((1048576 - 37)); printf '%s\n%s\n' "$note" "$after_line"; } \
    > "$dir/long.expected"
  cmp -s "$dir/long.expected" "$dir/.out"; check long-record-text 0 $?
  bounded raw 3 --raw
  cmp -s "$dir/long.expected" "$dir/.out"; check long-record-raw 0 $?
  bounded json 3 --output json
  check long-record-json "2 ,\"cut\":\"1048576 of $stored bytes\"}" \
    "$(wc -l < "$dir/.out" | tr -d ' ') $(head -n 1 "$dir/.out" | grep -o ',"cut":"[^"]*"}$')"
  check long-record-json-text $((1048576 - 37)) "$(head -n 1 "$dir/.out" | grep -o '"text":"x*"' | sed 's/^"text":"//' | tr -cd x | wc -c | tr -d ' ')"
  bounded csv 3 --output csv
  check long-record-csv ",[cut: 1048576 of $stored bytes]" "$(head -n 1 "$dir/.out" | grep -o ',\[cut: [^]]*\]$')"
  bounded text-whole 3 --max-line=0
  tr -d '\r' < "$dir/long/G1-20180413.log" | cmp -s - "$dir/.out"; check long-record-whole 0 $?
  bounded raw-whole 3 --max-line=0 --raw
  bounded json-whole 5 --max-line=0 --output json
  check long-record-json-whole $((long_mib * 1048576)) "$(head -n 1 "$dir/.out" | grep -o '"text":"x*"' | sed 's/^"text":"//' | tr -cd x | wc -c | tr -d ' ')"
  bounded csv-whole 5 --max-line=0 --output csv
  bounded last-whole 3 -n 2 --max-line=0
  tr -d '\r' < "$dir/long/G1-20180413.log" | cmp -s - "$dir/.out"; check long-record-last-whole 0 $?
  bounded stats 3 --stats
  check long-record-stats "log G: 2 records, 2018/04/13 00:01:00 +00:00 to 2018/04/13 00:02:00 +00:00" "$(head -n 1 "$dir/.out")"
fi
check max-line "$(zline "0 00:01:00" first 1 | head -c 40) [cut: 40 of $(zline "0 00:01:00" first 1 | wc -c | tr -d ' ') bytes]" \
  "$(tl --dir "$dir/zero" --max-line 40 -n 1 --until '2018/04/10 00:01:00 +00:00' Z)"
tl --dir "$dir/zero" --max-line=-1 Z 2>/dev/null; check max-line-bad 1 $?
tl --help | grep -q -- --max-line; check help-max-line 0 $?

# Text outside ASCII: the records' bytes in the ANSI code page (1252 here:
# Wine's for this locale, TRQ_ACP's off Windows), the log's name, its
# directory and a time in the arguments, and an error message naming them:
# all come out as UTF-8.
export TRQ_ACP=1252
mkdir "$dir/Verzeichnis-äß"
printf '2018/04/08 00:01:00 +00:00,EVENT,0x1,Gr\xfc\xdfe \x80 \xe9t\xe9,/bin/app:7:main:1,""\r\n' \
  > "$dir/Verzeichnis-äß/Zähler1-20180408.log"
check non-ascii '2018/04/08 00:01:00 +00:00,EVENT,0x1,Grüße € été,/bin/app:7:main:1,""' \
  "$(tl --dir "$dir/Verzeichnis-äß" Zähler)"
check non-ascii-json '"text":"Grüße € été"' "$(tl --dir "$dir/Verzeichnis-äß" --output json Zähler | grep -o '"text":"[^"]*"')"
check non-ascii-error "trqlog: --since: not a time stamp: 5 März (use 2018/04/05 10:24:44, optionally with .mmm and +09:00)" \
  "$(tl --dir "$dir/Verzeichnis-äß" --since '5 März' Zähler 2>&1)"
check non-ascii-option "trqlog: unknown option '--zähler'
see trqlog --help" "$(tl --zähler Zähler 2>&1)"
# The same bytes in records that trqlog reads itself: after a zero byte,
# and in a record of 64 KiB or more.
mkdir "$dir/ansi"
{ printf '2018/04/08 00:01:00 +00:00,EVENT,0x1,z\0,/bin/app:7:main:1,""\r\n'
  printf '2018/04/08 00:02:00 +00:00,EVENT,0x1,Gr\xfc\xdfe \x80,/bin/app:7:main:2,""\r\n'; } > "$dir/ansi/A1-20180408.log"
{ printf '2018/04/09 00:01:00 +00:00,EVENT,0x1,'; head -c 65536 /dev/zero | tr '\0' y; printf '\xe9t\xe9,/bin/app:7:main:3,""\r\n'; } \
  > "$dir/ansi/A1-20180409.log"
check non-ascii-read-here 'Grüße €
yété' "$(tl --dir "$dir/ansi" --output json A | sed -n '2,3s/.*"text":"\([^"]*\)".*/\1/p' | sed 's/^yy*/y/')"
unset TRQ_ACP

# The reader of the output gone (head): trqlog ends at its next write, and
# does not follow on for ever. The output outgrows a pipe's buffer.
mkdir "$dir/many"
for i in $(seq 1000 3999); do rec "9 00:00:00" "EVENT,0x1,record $i,/bin/app:7:main:1,\"\""; done \
  > "$dir/many/M1-20180409.log"
mkfifo "$dir/fifo"
head -n 1 "$dir/fifo" > "$dir/head.out" &
"${runner[@]}" "$trqlog" --dir "$dir/many" --follow M >"$dir/fifo" 2>/dev/null </dev/null &
reader=$!
for _ in $(seq 1 600); do kill -0 $reader 2>/dev/null || break; sleep 0.1; done
if kill -0 $reader 2>/dev/null; then
  printf 'FAIL reader-gone: trqlog still runs after the reader of its output went away\n'
  failures=$((failures + 1))
  kill $reader
fi
wait $reader 2>/dev/null
check reader-gone-first "2018/04/09 00:00:00 +00:00,EVENT,0x1,record 1000,/bin/app:7:main:1,\"\"" "$(cat "$dir/head.out")"

# --follow: what is appended and what a new file holds, each once, while
# the writer holds the file open as the service does (on Windows the reader
# opens and maps it meanwhile), a new generation for size, and a rewrite
# renamed over the followed file (a record shown deleted, one added).
"${runner[@]}" "$trqlog" --dir "$dir" --follow --kind EVENT,HISTORY L >"$dir/followed" 2>"$dir/follow.err" </dev/null &
follower=$!
# Waits (60 s at most) until the follower has shown TEXT.
shown() {
  local tries=0
  until grep -qF -- "$1" "$dir/followed"; do
    [ $tries -ge 600 ] && return 1
    sleep 0.1
    tries=$((tries + 1))
  done
}
sleep 1
rec "4 00:03:00" "EVENT,0x00000004,appended,/bin/app:7:main:20,\"\"" >> "$dir/L1-20180404.log"
sleep 1
rec "5 00:01:00" "EVENT,0x00000005,new file,/bin/app:7:main:21,\"\"" > "$dir/L1-20180405.log"
sleep 1
rec "5 00:02:00" "HISTORY,k,,,,,,,,," >> "$dir/L1-20180405.log"
shown "HISTORY,k"
# Appends LINE... to FILE through the writer, which holds the file open
# until the follower has shown the last of them.
held() {
  local file=$1 release=$dir/release.$RANDOM
  shift
  "${runner[@]}" "$writer" append "$file" "$release" "$@" </dev/null &
  local pid=$!
  if ! shown "${@: -1}"; then
    printf 'FAIL held: not shown while the writer held %s open\n' "$file"
    failures=$((failures + 1))
  fi
  : > "$release"
  wait $pid || { printf 'FAIL held: the writer failed\n'; failures=$((failures + 1)); }
}
line() { rec "$1" "$2" | tr -d '\r\n'; }
held "$dir/L1-20180405.log" "$(line "5 00:03:00" 'EVENT,0x6,held open,/bin/app:7:main:22,""')" \
  "$(line "5 00:04:00" 'EVENT,0x7,held open too,/bin/app:7:main:23,""')"
held "$dir/L2-20180405.log" "$(line "5 00:05:00" 'EVENT,0x8,next generation,/bin/app:7:main:24,""')"
{ rec "5 00:06:00" 'EVENT,0x9,after the rewrite,/bin/app:7:main:25,""'
  rec "5 00:07:00" 'EVENT,0xA,and one more,/bin/app:7:main:26,""'; } > "$dir/rewrite.tmp"
"${runner[@]}" "$writer" replace "$dir/L2-20180405.log" "$dir/rewrite.tmp" </dev/null \
  || { printf 'FAIL rewrite: the writer failed\n'; failures=$((failures + 1)); }
shown "and one more"
sleep 1  # time for a record shown twice to show
kill "$follower"; wait "$follower" 2>/dev/null; follower=
check follow "$(printf '%s\n' "$all" | grep -v DEBUG)
2018/04/04 00:03:00 +00:00,EVENT,0x00000004,appended,/bin/app:7:main:20,\"\"
2018/04/05 00:01:00 +00:00,EVENT,0x00000005,new file,/bin/app:7:main:21,\"\"
2018/04/05 00:02:00 +00:00,HISTORY,k,,,,,,,,,
2018/04/05 00:03:00 +00:00,EVENT,0x6,held open,/bin/app:7:main:22,\"\"
2018/04/05 00:04:00 +00:00,EVENT,0x7,held open too,/bin/app:7:main:23,\"\"
2018/04/05 00:05:00 +00:00,EVENT,0x8,next generation,/bin/app:7:main:24,\"\"
2018/04/05 00:06:00 +00:00,EVENT,0x9,after the rewrite,/bin/app:7:main:25,\"\"
2018/04/05 00:07:00 +00:00,EVENT,0xA,and one more,/bin/app:7:main:26,\"\"" "$(cat "$dir/followed")"
check follow-errors "" "$(cat "$dir/follow.err")"

# --follow in a file that holds a zero byte: what is appended after it
# (a record with a zero byte of its own among it) shown once each.
mkdir "$dir/zfollow"
cp "$dir"/zero/Z1-2018041[01].log "$dir/zfollow/"
"${runner[@]}" "$trqlog" --dir "$dir/zfollow" --follow Z >"$dir/followed" 2>"$dir/follow.err" </dev/null &
follower=$!
shown sixth || { printf 'FAIL zero-follow: the records before the appends are not shown\n'; failures=$((failures + 1)); }
zrec "1 00:04:00" 'eighth\0' 8 >> "$dir/zfollow/Z1-20180411.log"
shown 'eighth\x00' || { printf 'FAIL zero-follow: an appended record is not shown\n'; failures=$((failures + 1)); }
zrec "1 00:05:00" ninth 9 >> "$dir/zfollow/Z1-20180411.log"
shown ninth
sleep 1  # time for a record shown twice to show
kill "$follower"; wait "$follower" 2>/dev/null; follower=
check zero-follow "$(zsome 1,6p)
$(zline "1 00:04:00" 'eighth\x00' 8)
$(zline "1 00:05:00" ninth 9)" "$(cat "$dir/followed")"
check zero-follow-errors "" "$(cat "$dir/follow.err")"

[ $failures -eq 0 ] && echo "trqlog: all checks passed"
exit $failures
