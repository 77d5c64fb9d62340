#!/usr/bin/env bash
# trqlogd.exe's service commands under Wine: the services entry added to and
# removed from a file (byte for byte back), and the service: registered by --install (a
# second --install and a second --uninstall fail clearly), started by sc;
# WRITERS processes send LINES numbered lines each through the DLL and stay
# connected; sc stop then drains: STOP_PENDING, STOPPED with exit code 0,
# and every line that was sent is in the log's files once, in order.
# Besides: trqlog.exe's hints give reg.exe's commands for the library's
# 32-bit view; --service by hand, with the service running and without it,
# says it was not started by the manager before it listens; names that
# differ only in case are one log, read back in the order written; a name
# with a C1 control character (byte 0x81 of code page 1252) is refused and
# counted; --install registers the event source of its diagnostics and
# --uninstall removes it; under the manager the diagnostics are in the
# service's own log (trqlog.exe reads it) and the Event Log took each;
# --uninstall removes the files the service wrote in its state directory
# (its own log among them) and nothing else, and with the default
# directories leaves none.
#
#   trqlogd_service_test.sh TRQLOGD_EXE WRITER_EXE [WRITERS LINES]
# trqlog.exe is the one beside TRQLOGD_EXE (TRQLOG names another).
# Exits 77 (skipped) without Wine.
set -uo pipefail
trqlogd=$1 writer=$2 writers=${3:-8} lines=${4:-10000}
trqlog=${TRQLOG:-$(dirname "$trqlogd")/trqlog.exe}
command -v wine >/dev/null || { echo "trqlogd service: no wine; skipped" >&2; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/trq-svc-XXXXXX")
source "$(dirname "$0")/../../../test/support/wine_session.sh"
fail() { echo "trqlogd service: $*" >&2; exit 1; }
services=$wine_services
cp -p "$services" "$work/services.saved"
pids=()
cleanup() {
  [ -n "${holder:-}" ] && kill "$holder" 2>/dev/null
  touch "$work/release"
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  w "$trqlogd" --uninstall >/dev/null 2>&1
  cp -p "$work/services.saved" "$services"
  w reg delete 'HKLM\Software\KESTRAND\TESVOR\COMMON' /f >/dev/null 2>&1
  [ -n "${program_data:-}" ] && rm -rf "$program_data/KESTRAND/trqlogd" && rmdir "$program_data/KESTRAND" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The service's own port, from the automatic range, in the services file.
read -r port registered < <(free_port)
sed -i '/^KTESvorlog[[:space:]]/d' "$services"
printf 'KTESvorlog %s/tcp\r\n' "$registered" >>"$services"
mkdir -p "$work/prod" "$work/fallback"
w reg add 'HKLM\Software\KESTRAND\TESVOR\COMMON' /v TOP /d "$(winpath "$work/prod")" /f >/dev/null || fail "reg add: $(cat "$out")"

# Runs the program under Wine for at most a minute: its output in $msg, its
# exit status in $rc (124: it did not end).
bounded() { timeout 60 wine "$@" </dev/null >"$out" 2>&1; rc=$?; msg=$(tr -d '\r' <"$out"); }

# Waits (bounded by count, not time) until the files of log directory $1
# hold $2 numbered lines.
wait_lines() {
  local n=0
  for _ in $(seq 300); do
    n=$(cat "$1"/*.log 2>/dev/null | grep -c '#[0-9]*:[0-9]*#')
    [ "$n" -ge "$2" ] && return 0
    sleep 0.1
  done
  fail "$1 holds $n numbered lines, not $2"
}

# --- trqlog.exe's hints: reg.exe, the library's 32-bit view -----------------
# Windows has no trqreg; reg.exe writes the 64-bit view on 64-bit Windows
# unless told /reg:32, and a value without /t is REG_SZ only by default.
for hint in "NOPROD PUMP|reg add \"HKLM\\Software\\KESTRAND\\NOPROD\\COMMON\" /v TOP /t REG_SZ /d DIR /reg:32" \
            "TESVOR NOLOG|reg add \"HKLM\\Software\\KESTRAND\\TESVOR\\COMMON\\NOLOG\" /reg:32"; do
  read -r product log <<<"${hint%%|*}"
  bounded "$trqlog" --product "$product" "$log"
  [ $rc -eq 2 ] && grep -qF -- "${hint#*|}" <<<"$msg" && ! grep -q trqreg <<<"$msg" \
    || fail "trqlog.exe for log $log of $product gave $rc without the hint ${hint#*|}: $msg"
done

# --- the services entry's commands on a file of the test's own --------------
printf 'echo 7/tcp\r\nssh 22/tcp\r\n' >"$work/services.own"
cp "$work/services.own" "$work/services.orig"
w "$trqlogd" --add-services-entry "$(winpath "$work/services.own")" >/dev/null || fail "--add-services-entry: $(cat "$out")"
grep -q $'^KTESvorlog 5000/tcp # added by the trqlogd installer\r$' "$work/services.own" \
  || fail "--add-services-entry did not add its CRLF line: $(cat -A "$work/services.own")"
cp "$work/services.own" "$work/services.added"
msg=$(w "$trqlogd" --add-services-entry "$(winpath "$work/services.own")") || fail "a second add failed: $msg"
grep -q 'already' <<<"$msg" && cmp -s "$work/services.own" "$work/services.added" || fail "a second add changed the file: $msg"
w "$trqlogd" --remove-services-entry "$(winpath "$work/services.own")" >/dev/null || fail "--remove-services-entry: $(cat "$out")"
cmp -s "$work/services.own" "$work/services.orig" || fail "add then remove did not give the file back"
msg=$(w "$trqlogd" --add-services-entry "$(winpath "$work/none")\\services"); rc=$?
[ $rc -eq 1 ] && grep -q 'cannot' <<<"$msg" || fail "a file in a missing directory gave $rc: $msg"

# --- the service ---------------------------------------------------------------
w sc query trqlogd >/dev/null && fail "a service trqlogd is registered already: uninstall it first"
msg=$(w "$trqlogd" --install "--fallback-dir=$(winpath "$work/fallback")" "--state-dir=$(winpath "$work/state")") || fail "--install failed: $msg"
msg=$(w "$trqlogd" --install); rc=$?
[ $rc -eq 1 ] && grep -q "is installed already" <<<"$msg" || fail "a second --install gave $rc: $msg"

# The event source of its diagnostics: trqlogd.exe is its message file.
event_source='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\trqlogd'
w reg query "$event_source" /v EventMessageFile >/dev/null && grep -qi 'REG_EXPAND_SZ.*trqlogd\.exe' "$out" \
  || fail "--install registered no event source with trqlogd.exe as its message file: $(cat "$out")"
w reg query "$event_source" /v TypesSupported >/dev/null && grep -q 'REG_DWORD *0x7' "$out" \
  || fail "the event source does not support the three levels: $(cat "$out")"

# --service by hand: the manager did not start it, which it learns before it
# listens (with the port free, and taken by the service), and says so.
by_hand() {
  bounded "$trqlogd" --service "--fallback-dir=$(winpath "$work/fallback")" "--state-dir=$(winpath "$work/by-hand")"
  [ $rc -eq 1 ] && grep -q 'not started by the service control manager' <<<"$msg" \
    || fail "--service by hand, $1, gave $rc: $msg"
  grep -q 'listening on\|cannot listen' <<<"$msg" && fail "--service by hand, $1, set out to listen: $msg"
  [ -e "$work/by-hand" ] && fail "--service by hand, $1, made its state directory"
  return 0
}
by_hand "the service stopped"

# RUNNING once it listens: the first connection after it is taken.
w sc start trqlogd >/dev/null || fail "sc start failed: $(cat "$out")"
for _ in $(seq 300); do
  w sc query trqlogd >/dev/null; grep -q 'STATE *: 4 *RUNNING' "$out" && break; sleep 0.1
done
grep -q 'STATE *: 4 *RUNNING' "$out" || fail "the service never reported RUNNING: $(cat "$out")"
(exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || fail "the service reports RUNNING but does not listen at $port"
by_hand "the service running"

# --- names that differ only in case: one log, in the order written ---------
# Each writer's lines are in the files before the next one starts; the
# third writes under the first one's spelling again.
w reg add 'HKLM\Software\KESTRAND\TESVOR\COMMON\case' /f >/dev/null || fail "reg add: $(cat "$out")"
i=0
for name in case CASE case; do
  wine "$writer" "$name" "$i" 50 "$(winpath "$work")\\sent-case$i" "$(winpath "$work")\\release" \
    </dev/null >"$work/writer-case$i.out" 2>&1 &
  pids+=($!)
  i=$((i + 1))
  wait_lines "$work/prod/LOG/case" $((50 * i))
done
case_files=$(find "$work/prod/LOG" -maxdepth 2 -iname 'case*.log' | wc -l)
bounded "$trqlog" case
order=$(grep -o '#[0-9]*:[0-9]*#' <<<"$msg" | tr -d '#' | awk -F: '
  { if (NR > 1 && ($1 < w || ($1 == w && $2 <= s))) back++; w = $1; s = $2; n++ } END { printf "%d lines, %d out of order", n, back }')
echo "trqlogd service: case, CASE, case: $case_files log files; trqlog.exe read $order"
[ "$case_files" -eq 1 ] && [ "$order" = "150 lines, 0 out of order" ] \
  || fail "case and CASE are not one log: $case_files files ($(ls "$work/prod/LOG/case")), $order"

# --- a name with a C1 control character: refused, counted -------------------
# U+0081, byte 0x81 of code page 1252 (the argument goes to Wine in UTF-8).
wine "$writer" "$(printf 'C1\xc2\x81')" 0 5 "$(winpath "$work")\\sent-c1" "$(winpath "$work")\\release" \
  </dev/null >"$work/writer-c1.out" 2>&1 &
pids+=($!)
for _ in $(seq 600); do [ -e "$work/sent-c1" ] && break; sleep 0.1; done
[ -e "$work/sent-c1" ] || fail "the writer of the C1 name never finished sending: $(cat "$work/writer-c1.out")"

for i in $(seq 0 $((writers - 1))); do
  wine "$writer" HELDLOG "$i" "$lines" "$(winpath "$work")\\sent$i" "$(winpath "$work")\\release" \
    </dev/null >"$work/writer$i.out" 2>&1 &
  pids+=($!)
done
for i in $(seq 0 $((writers - 1))); do
  for _ in $(seq 1200); do [ -e "$work/sent$i" ] && break; sleep 0.1; done
  [ -e "$work/sent$i" ] || fail "writer $i never finished sending: $(cat "$work/writer$i.out")"
done

# Every writer has sent everything and is still connected: stop now.
stop=$(w sc stop trqlogd) || fail "sc stop failed: $stop"
grep -q 'STATE *: 3 *STOP_PENDING' <<<"$stop" || fail "sc stop did not report STOP_PENDING: $stop"
for _ in $(seq 300); do
  w sc query trqlogd >/dev/null; grep -q 'STATE *: 1 *STOPPED' "$out" && break; sleep 0.1
done
grep -q 'STATE *: 1 *STOPPED' "$out" || fail "the service never stopped: $(cat "$out")"
grep -q 'WIN32_EXIT_CODE *: 0 ' "$out" || fail "the stop reported an error: $(cat "$out")"

# Every line once, in each writer's order, in the files' order.
files=$(ls "$work/prod/LOG/HELDLOG/"HELDLOG*.log 2>/dev/null)
[ -n "$files" ] || fail "no log file"
tally=$(cat $files | grep -o '#[0-9]*:[0-9]*#' | tr -d '#' | awk -F: -v w="$writers" -v n="$lines" '
  { if (seen[$0]++) dup++; if (($1 in last) && $2 <= last[$1]) reord++; last[$1] = $2; count++ }
  END { for (i = 0; i < w; i++) for (s = 0; s < n; s++) if (!((i ":" s) in seen)) miss++;
        printf "stored %d missing %d duplicated %d reordered %d\n", count, miss, dup, reord }')
echo "trqlogd service: $writers writers x $lines lines, sc stop while connected: $tally"
grep -q 'missing 0 duplicated 0 reordered 0$' <<<"$tally" || fail "lines lost at the stop: $tally"

# The C1 name's records were refused (written at the stop: the statistics
# file) and made no directory.
stats=$(cat "$work/state/trqlogd.stats" 2>/dev/null)
c1=$(grep -o 'name-control=[0-9]*' <<<"$stats" | head -n 1)
c1_dirs=$(find "$work/prod" "$work/fallback" -name 'C1*' | wc -l)
echo "trqlogd service: a name with U+0081 (0x81 in code page 1252): ${c1:-no count}, $c1_dirs directories made"
[ "${c1#*=}" -ge 1 ] 2>/dev/null && [ "$c1_dirs" -eq 0 ] || fail "the C1 name was not refused: ${c1:-no count} ($stats), $c1_dirs directories"
touch "$work/release"
for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
pids=()

# Its diagnostics under the manager: in its own log in the state directory,
# which trqlog.exe reads as a log; the refused name among them with its
# class, and the Event Log took every message (Wine keeps no events to
# read back, so the service's own count of what ReportEventW took is
# what shows it).
bounded "$trqlog" --dir "$(winpath "$work/state/log")" trqlogd
own_log=$msg
grep -q ',EVENT,0x0000000a,info started,.*"listening on' <<<"$own_log" || fail "the own log has no start: $own_log"
grep -q ',ERROR,0x00000015,warning refused-name,' <<<"$own_log" || fail "the own log has no refused name: $own_log"
took=$(grep -o 'the Event Log took [0-9]* messages and refused [0-9]*' <<<"$own_log" | tail -n 1)
echo "trqlogd service: own log: $(grep -c '^[0-9]' <<<"$own_log") records; $took"
[[ "$took" =~ took\ ([0-9]+)\ messages\ and\ refused\ 0$ ]] && [ "${BASH_REMATCH[1]}" -ge 3 ] \
  || fail "the Event Log did not take the service's messages: ${took:-no count}: $own_log"

# --- started by the manager with its port taken: STOPPED, exit code 1 ------
# It fails its setup under the manager and tells the manager so, rather
# than stop as a clean stop does.
# The stopped service's connections wait in TIME_WAIT (SO_REUSEADDR binds
# past them, not past a listener); its socket may outlive it for a moment
# in wineserver: the port is taken once it is free.
python3 -c 'import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
for _ in range(300):
    try:
        s.bind(("127.0.0.1", int(sys.argv[1]))); break
    except OSError:
        time.sleep(0.1)
else:
    sys.exit("port " + sys.argv[1] + " stayed taken")
s.listen(); open(sys.argv[2], "w").close(); time.sleep(60)' "$port" "$work/port-taken" &
holder=$!
for _ in $(seq 400); do [ -e "$work/port-taken" ] && break; sleep 0.1; done
[ -e "$work/port-taken" ] || fail "the port $port was never free to be taken"
w sc start trqlogd >/dev/null
for _ in $(seq 300); do
  w sc query trqlogd >/dev/null; grep -q 'STATE *: 1 *STOPPED' "$out" && break; sleep 0.1
done
kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null
grep -q 'STATE *: 1 *STOPPED' "$out" && grep -q 'WIN32_EXIT_CODE *: 1066 ' "$out" && grep -q 'SERVICE_EXIT_CODE *: 1 ' "$out" \
  || fail "with its port taken the service did not stop with exit code 1: $(cat "$out")"

# --- --uninstall: the state files that the service wrote go ------------------
# The state directory named by --state-dir: the statistics file and the
# forwarder's positions go, with their temporary files; what trqlogd did
# not write (a log file, others' files) stays, and so does the directory.
[ -f "$work/state/trqlogd.stats" ] || fail "the stopped service left no statistics file in $work/state"
ours="trqlogd.stats.tmp forward-tcp___127_0_0_1_6514.positions forward-relp___x_2514.positions.tmp"
theirs="keep.txt ALM1-20240101.log forward-x.positions.old forward-a.b.positions"
for f in $ours $theirs; do printf 'x\r\n' >"$work/state/$f"; done
mkdir "$work/state/trqlogd.stats.d"
msg=$(w "$trqlogd" --uninstall) || fail "--uninstall failed: $msg"
left=$(ls "$work/state" | grep -c -E '^(trqlogd\.stats(\.tmp)?|forward-[A-Za-z0-9_]*\.positions(\.tmp)?)$')
echo "trqlogd service: --uninstall with --state-dir: $left of the service's 4 state files left"
[ "$left" -eq 0 ] || fail "--uninstall left the service's state files: $(ls "$work/state"): $msg"
for f in $theirs trqlogd.stats.d; do [ -e "$work/state/$f" ] || fail "--uninstall removed $f, which trqlogd did not write: $msg"; done
grep -q 'removed .*trqlogd.stats' <<<"$msg" || fail "--uninstall did not say what it removed: $msg"
[ -e "$work/state/log" ] && fail "--uninstall left the own log: $(ls "$work/state/log"): $msg"
w reg query "$event_source" >/dev/null 2>&1 && fail "--uninstall left the event source: $(cat "$out")"
msg=$(w "$trqlogd" --uninstall); rc=$?
[ $rc -eq 1 ] && grep -q "is not installed" <<<"$msg" || fail "a second --uninstall gave $rc: $msg"

# Registered without a state directory (sc create): the default would be
# the uninstalling user's own (here relative, trqlogd-state beside the
# working directory), whose statistics may be a console trqlogd's. It stays.
mkdir -p "$work/cwd/trqlogd-state"
printf 'x\r\n' >"$work/cwd/trqlogd-state/trqlogd.stats"
w sc create trqlogd binPath= "\"$(winpath "$trqlogd")\" --service" >/dev/null || fail "sc create failed: $(cat "$out")"
msg=$(cd "$work/cwd" && w "$trqlogd" --uninstall) || fail "--uninstall of a service without a state directory failed: $msg"
[ -f "$work/cwd/trqlogd-state/trqlogd.stats" ] && grep -q 'state directory is unknown' <<<"$msg" \
  || fail "--uninstall of a service registered without --state-dir touched another state directory: $msg"

# The directories that --install names by default, below %ProgramData%:
# the service makes them, and the uninstall leaves none of them behind.
data=$(winepath -u "$(w cmd /c echo %ProgramData%)" 2>/dev/null)
[ -d "$data" ] || fail "no ProgramData directory: $data"
[ -e "$data/KESTRAND" ] && fail "$data/KESTRAND is there before the install: uninstall what made it"
program_data=$data  # from here on the cleanup removes what is left there
msg=$(w "$trqlogd" --install) || fail "--install with the default directories failed: $msg"
w sc start trqlogd >/dev/null || fail "sc start failed: $(cat "$out")"
for _ in $(seq 300); do [ -f "$program_data/KESTRAND/trqlogd/state/trqlogd.stats" ] && break; sleep 0.1; done
[ -f "$program_data/KESTRAND/trqlogd/state/trqlogd.stats" ] || fail "the service made no statistics file below $program_data"
msg=$(w "$trqlogd" --uninstall) || fail "--uninstall failed: $msg"
left=$(find "$program_data/KESTRAND" 2>/dev/null | wc -l)
echo "trqlogd service: --uninstall with the default directories: $left files and directories left below ProgramData\\KESTRAND"
[ "$left" -eq 0 ] || fail "--uninstall left $(find "$program_data/KESTRAND"): $msg"
exit 0
