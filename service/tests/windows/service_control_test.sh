#!/usr/bin/env bash
# The service-control module under Wine's service control manager, through
# the probe service program: registration as the manager keeps it, start,
# a stop that drains while STOP_PENDING reports rising check points, the
# exit code of a service that ends by itself (registered by sc create and
# removed by sc delete), START_PENDING until a body that reports RUNNING
# itself is set up, and clear errors for a second
# install or uninstall and for --service outside the manager.
#
#   service_control_test.sh PROBE_EXE
# Exits 77 (skipped) without Wine.
set -uo pipefail
probe=$1
command -v wine >/dev/null || { echo "service control: no wine; skipped" >&2; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/trq-svcctl-XXXXXX")
source "$(dirname "$0")/../../../test/support/wine_session.sh"
name=trqprobe$$
fail() { echo "service control: $*" >&2; exit 1; }
cleanup() {
  touch "$work/a/release" "$work/b/release" "$work/c/set-up" "$work/c/release" 2>/dev/null
  w "$probe" --uninstall "$name" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/a" "$work/b"

# STATE and CHECKPOINT of `sc query` as "STATE CHECKPOINT" (e.g. "3 26").
state() {
  local q s c
  q=$(w sc query "$name")
  s=$(sed -n 's/^ *STATE *: *\([0-9]*\).*/\1/p' <<<"$q")
  c=$(sed -n 's/^ *CHECKPOINT *: *0x\([0-9a-fA-F]*\).*/\1/p' <<<"$q")
  echo "${s:-none} $((16#${c:-0}))"
}
# Waits (bounded by count, not time: a loaded machine only makes it slower)
# until the state is $1.
wait_state() {
  local want=$1 s
  for _ in $(seq 300); do
    s=$(state); [ "${s%% *}" = "$want" ] && return 0
    sleep 0.1
  done
  fail "the service never reached state $want (last: $s)"
}
wait_file() {
  for _ in $(seq 600); do [ -e "$1" ] && return 0; sleep 0.1; done
  fail "$1 never appeared"
}

# --- registration as the manager keeps it -------------------------------------
w "$probe" --install "$name" "$(winpath "$work/a")" >/dev/null || fail "install failed: $(cat "$out")"
config=$(w reg query "HKLM\\System\\CurrentControlSet\\Services\\$name")
for want in 'Start    REG_DWORD    0x2' 'ObjectName    REG_SZ    NT AUTHORITY\LocalService' \
            'Type    REG_DWORD    0x10' 'Description    REG_SZ    Test program' '--service'; do
  grep -qF -- "$want" <<<"$config" || fail "the registration lacks \"$want\": $config"
done

msg=$(w "$probe" --install "$name" x); rc=$?
[ $rc -eq 1 ] && grep -q "is installed already" <<<"$msg" || fail "a second install gave $rc: $msg"

# --- start, and a stop that drains --------------------------------------------
w sc start "$name" >/dev/null || fail "sc start failed: $(cat "$out")"
wait_file "$work/a/running"
wait_state 4
w sc stop "$name" >/dev/null || fail "sc stop failed: $(cat "$out")"
wait_file "$work/a/stop-requested"
# The drain waits for the release file: meanwhile the status stays
# STOP_PENDING and its check point rises.
first=$(state)
[ "${first%% *}" = 3 ] || fail "after sc stop the state is $first, not STOP_PENDING (3)"
rose=0
for _ in $(seq 300); do
  now=$(state)
  [ "${now%% *}" = 3 ] || fail "the state left STOP_PENDING before the drain ended: $now"
  [ "${now##* }" -gt "${first##* }" ] && { rose=1; break; }
  sleep 0.1
done
[ $rose -eq 1 ] || fail "the check point never rose while draining (stayed ${first##* })"
[ -e "$work/a/drained" ] && fail "the drain ended before it was released"
touch "$work/a/release"
wait_state 1
[ -e "$work/a/drained" ] || fail "STOPPED before the drain ended"
w sc query "$name" | grep -q 'WIN32_EXIT_CODE    : 0 ' || fail "a clean stop reported an error: $(cat "$out")"

msg=$(w "$probe" --uninstall "$name") || fail "uninstall failed: $msg"
w sc query "$name" >/dev/null && fail "the service is still registered after uninstall"
msg=$(w "$probe" --uninstall "$name"); rc=$?
[ $rc -eq 1 ] && grep -q "is not installed" <<<"$msg" || fail "a second uninstall gave $rc: $msg"

# --- registered by sc create; its server ends by itself, with exit code 3 -----
w sc create "$name" binPath= "\"$(winpath "$probe")\" --service $name \"$(winpath "$work/b")\" exit 3" >/dev/null \
  || fail "sc create failed: $(cat "$out")"
w sc start "$name" >/dev/null
wait_file "$work/b/running"
wait_state 1
q=$(w sc query "$name")
grep -q 'WIN32_EXIT_CODE    : 1066 ' <<<"$q" && grep -q 'SERVICE_EXIT_CODE  : 3 ' <<<"$q" \
  || fail "the exit code 3 did not reach the manager: $q"
w sc delete "$name" >/dev/null || fail "sc delete failed: $(cat "$out")"
w sc query "$name" >/dev/null && fail "the service is still registered after sc delete"

# --- a body that reports RUNNING itself, once set up --------------------------
# START_PENDING while it sets up (however long that is), RUNNING after.
mkdir -p "$work/c"
w sc create "$name" binPath= "\"$(winpath "$probe")\" --service $name \"$(winpath "$work/c")\" setup" >/dev/null \
  || fail "sc create failed: $(cat "$out")"
w sc start "$name" >/dev/null
wait_file "$work/c/running"
for _ in 1 2 3; do
  s=$(state); [ "${s%% *}" = 2 ] || fail "RUNNING (or $s) before the body was set up, not START_PENDING (2)"
  sleep 0.2
done
touch "$work/c/set-up"
wait_state 4
w sc stop "$name" >/dev/null
wait_file "$work/c/stop-requested"
touch "$work/c/release"
wait_state 1
w sc query "$name" | grep -q 'WIN32_EXIT_CODE    : 0 ' || fail "the set-up body's stop reported an error: $(cat "$out")"
w sc delete "$name" >/dev/null || fail "sc delete failed: $(cat "$out")"

# --- uninstall of a running service stops it first ----------------------------
rm -f "$work/a/"*; touch "$work/a/release"
w "$probe" --install "$name" "$(winpath "$work/a")" >/dev/null || fail "install failed: $(cat "$out")"
w sc start "$name" >/dev/null
wait_file "$work/a/running"
msg=$(w "$probe" --uninstall "$name") || fail "uninstall of a running service failed: $msg"
[ -e "$work/a/drained" ] || fail "uninstall removed a running service without its drain"

# --- --service outside the manager --------------------------------------------
msg=$(w "$probe" --service "$name" x); rc=$?
[ $rc -eq 1 ] && grep -q "not started by the service control manager" <<<"$msg" \
  || fail "--service in a console gave $rc: $msg"

echo "service control: registered, started, drained with rising check points, stopped, removed"
