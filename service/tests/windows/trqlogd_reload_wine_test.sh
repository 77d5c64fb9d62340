#!/usr/bin/env bash
# trqlogd.exe under Wine's service control manager reads its configuration
# file again on the manager's parameter-change control: installed with
# --config, started by sc, its file changed to forward to a TCP collector of
# the test's own, then the parameter change. The reload shows by
# its effects: the statistics file counts it, and the collector receives
# every line of the log (those written before the reload too). A wrong file
# is refused as a whole: counted as refused, the service runs on and the
# collector keeps receiving. CONTROL_EXE sends the control with the call
# that `sc control` makes (ControlService): Wine's sc has no "control".
#
#   trqlogd_reload_wine_test.sh TRQLOGD_EXE WRITER_EXE CONTROL_EXE
# WRITER_EXE: trqlogd_held_writer.exe; CONTROL_EXE: trqlogd_send_control.exe.
# Exits 77 (skipped) without Wine or python3.
set -uo pipefail
trqlogd=$1 writer=$2 control=$3
command -v wine >/dev/null || { echo "trqlogd reload: no wine; skipped" >&2; exit 77; }
command -v python3 >/dev/null || { echo "trqlogd reload: no python3 for the collector; skipped" >&2; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/trq-reload-XXXXXX")
source "$(dirname "$0")/../../../test/support/wine_session.sh"
fail() { echo "trqlogd reload: $*" >&2; exit 1; }
services=$wine_services
cp -p "$services" "$work/services.saved"
pids=()
cleanup() {
  [ -n "${collector:-}" ] && kill "$collector" 2>/dev/null
  touch "$work/release"
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  w "$trqlogd" --uninstall >/dev/null 2>&1
  cp -p "$work/services.saved" "$services"
  w reg delete 'HKLM\Software\KESTRAND\TESVOR\COMMON' /f >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

read -r port registered < <(free_port)
sed -i '/^KTESvorlog[[:space:]]/d' "$services"
printf 'KTESvorlog %s/tcp\r\n' "$registered" >>"$services"
mkdir -p "$work/prod" "$work/fallback"
w reg add 'HKLM\Software\KESTRAND\TESVOR\COMMON' /v TOP /d "$(winpath "$work/prod")" /f >/dev/null || fail "reg add: $(cat "$out")"

# The collector: every byte it is sent, on any connection, appended to a file.
python3 -c 'import socket, sys, threading
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0)); s.listen()
out = open(sys.argv[1], "ab", buffering=0)
lock = threading.Lock()
def serve(c):
    while True:
        data = c.recv(65536)
        if not data: return
        with lock: out.write(data)
open(sys.argv[2], "w").write(str(s.getsockname()[1]))
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()' "$work/collected" "$work/collector.port" &
collector=$!
for _ in $(seq 100); do [ -s "$work/collector.port" ] && break; sleep 0.1; done
[ -s "$work/collector.port" ] || fail "the collector did not start"
collector_port=$(cat "$work/collector.port")

# Waits (bounded by count, not time) until $1 holds the numbered line "#$2#".
wait_for_line() {
  for _ in $(seq 600); do
    grep -qF "#$2#" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
# Waits until the statistics file counts $1=$2.
stats="$work/state/trqlogd.stats"
wait_for_counter() {
  for _ in $(seq 300); do
    grep -q " $1=$2 " "$stats" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "the statistics file never counted $1=$2: $(cat "$stats" 2>/dev/null)"
}
# A writer of 50 lines (number $1) that keeps its connection until the
# end; returns once its lines are stored.
write_lines() {
  wine "$writer" RLD "$1" 50 "$(winpath "$work")\\sent$1" "$(winpath "$work")\\release" \
    </dev/null >"$work/writer$1.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 600); do
    cat "$work/prod/LOG/RLD/"*.log 2>/dev/null | grep -qF "#$1:49#" && return 0
    sleep 0.1
  done
  fail "writer $1's lines were not stored: $(cat "$work/writer$1.out")"
}
paramchange() {
  w "$control" trqlogd paramchange >/dev/null || fail "the parameter-change control failed: $(cat "$out")"
}

conf="$work/trqlogd.conf"
printf 'keep-files = 0\r\n' >"$conf"
msg=$(w "$trqlogd" --install "--config=$(winpath "$conf")" "--fallback-dir=$(winpath "$work/fallback")" \
  "--state-dir=$(winpath "$work/state")") || fail "--install failed: $msg"
w sc start trqlogd >/dev/null || fail "sc start failed: $(cat "$out")"
for _ in $(seq 300); do
  w sc query trqlogd >/dev/null; grep -q 'STATE *: 4 *RUNNING' "$out" && break; sleep 0.1
done
grep -q 'STATE *: 4 *RUNNING' "$out" || fail "the service never reported RUNNING: $(cat "$out")"
wait_for_counter reloads 0

write_lines 0
# The file now names the collector: after the control it gets every line.
printf 'keep-files = 0\r\nforward = tcp://127.0.0.1:%s\r\n' "$collector_port" >"$conf"
paramchange
wait_for_counter reloads 1
wait_for_line "$work/collected" "0:49" || fail "the collector added by the reload got no line: $(head -c 300 "$work/collected" 2>/dev/null)"
write_lines 1
wait_for_line "$work/collected" "1:49" || fail "the collector did not get the lines written after the reload"
echo "trqlogd reload: the parameter change after the file named a collector: reloaded, $(grep -o '#[01]:[0-9]*#' "$work/collected" | sort -u | wc -l) of 100 lines forwarded"

# A wrong line refuses the whole file: the collector stays.
printf 'forward = tcp://127.0.0.1:1\r\nkeep-files = many\r\n' >"$conf"
paramchange
wait_for_counter reloads-refused 1
w sc query trqlogd >/dev/null; grep -q 'STATE *: 4 *RUNNING' "$out" || fail "a refused reload stopped the service: $(cat "$out")"
write_lines 2
wait_for_line "$work/collected" "2:49" || fail "after a refused reload the collector no longer gets the lines"
grep -q ' reloads=1 ' "$stats" || fail "the refused reload was counted as a reload: $(cat "$stats")"
echo "trqlogd reload: a wrong file on paramchange: refused, the collector still forwarded to"

touch "$work/release"
for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
pids=()
w sc stop trqlogd >/dev/null || fail "sc stop failed: $(cat "$out")"
for _ in $(seq 300); do
  w sc query trqlogd >/dev/null; grep -q 'STATE *: 1 *STOPPED' "$out" && break; sleep 0.1
done
grep -q 'STATE *: 1 *STOPPED' "$out" || fail "the service never stopped: $(cat "$out")"
exit 0
