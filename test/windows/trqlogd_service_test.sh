#!/usr/bin/env bash
# trqlogd.exe's service commands under Wine: the services entry added to and
# removed from a file (byte for byte back), and the service: registered by --install (a
# second --install and a second --uninstall fail clearly), started by sc;
# WRITERS processes send LINES numbered lines each through the DLL and stay
# connected; sc stop then drains: STOP_PENDING, STOPPED with exit code 0,
# and every line that was sent is in the log's files once, in order.
#
#   trqlogd_service_test.sh TRQLOGD_EXE WRITER_EXE [WRITERS LINES]
# Exits 77 (skipped) without Wine.
set -uo pipefail
trqlogd=$1 writer=$2 writers=${3:-8} lines=${4:-10000}
command -v wine >/dev/null || { echo "trqlogd service: no wine; skipped" >&2; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/trq-svc-XXXXXX")
source "$(dirname "$0")/wine_session.sh"
fail() { echo "trqlogd service: $*" >&2; exit 1; }
services=$wine_services
cp -p "$services" "$work/services.saved"
pids=()
cleanup() {
  touch "$work/release"
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  w "$trqlogd" --uninstall >/dev/null 2>&1
  cp -p "$work/services.saved" "$services"
  w reg delete 'HKLM\Software\KESTRAND\TESVOR\COMMON' /f >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

# The service's own port, from the automatic range, in the services file.
read -r port registered < <(free_port)
sed -i '/^KTESvorlog[[:space:]]/d' "$services"
printf 'KTESvorlog %s/tcp\r\n' "$registered" >>"$services"
mkdir -p "$work/prod" "$work/fallback"
w reg add 'HKLM\Software\KESTRAND\TESVOR\COMMON' /v TOP /d "$(winpath "$work/prod")" /f >/dev/null || fail "reg add: $(cat "$out")"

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

w sc start trqlogd >/dev/null || fail "sc start failed: $(cat "$out")"
for _ in $(seq 300); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
(exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || fail "the service does not listen at $port: $(w sc query trqlogd)"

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

touch "$work/release"
for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
pids=()
msg=$(w "$trqlogd" --uninstall) || fail "--uninstall failed: $msg"
msg=$(w "$trqlogd" --uninstall); rc=$?
[ $rc -eq 1 ] && grep -q "is not installed" <<<"$msg" || fail "a second --uninstall gave $rc: $msg"
exit 0
