#!/usr/bin/env bash
# The failure actions of trqlogd.exe's service under the service control
# manager: --install sets them (restart 5 s after a failure, three times,
# the count reset after a day, exit codes other than 0 counting) and says
# so; --set-recovery sets them again on the installed service, fails clearly
# without one and takes no argument. The actions are read back with the
# probe (QueryServiceConfig2W, as sc qfailure reads them); where the manager
# keeps none that can be read (Wine), the rest is checked and the test is
# skipped with that reason.
#
#   failure_actions_test.sh TRQLOGD_EXE PROBE_EXE
# Exits 77 (skipped) without Wine, or where the actions cannot be read back.
set -uo pipefail
trqlogd=$1 probe=$2
command -v wine >/dev/null || { echo "failure actions: no wine; skipped" >&2; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/trq-recovery-XXXXXX")
source "$(dirname "$0")/../../../test/support/wine_session.sh"
fail() { echo "failure actions: $*" >&2; exit 1; }
cleanup() {
  w "$trqlogd" --uninstall >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
expected="reset=86400 actions=restart/5000,restart/5000,restart/5000,none/0 non-crash=1"
unreadable=""
# Reads the actions back; $1 says after what.
read_back() {
  local got rc
  got=$(w "$probe" trqlogd); rc=$?
  if [ $rc -eq 77 ]; then
    unreadable=$got
    return
  fi
  [ $rc -eq 0 ] || fail "$1: the probe failed ($rc): $got"
  [ "$got" = "$expected" ] || fail "$1: the failure actions are '$got', not '$expected'"
}

w "$trqlogd" --uninstall >/dev/null 2>&1  # none left by an earlier run
msg=$(w "$trqlogd" --set-recovery); rc=$?
[ $rc -eq 1 ] && grep -q "is not installed" <<<"$msg" || fail "--set-recovery without the service gave $rc: $msg"
msg=$(w "$trqlogd" --set-recovery now); rc=$?
[ $rc -eq 2 ] && grep -q "too many arguments" <<<"$msg" || fail "--set-recovery with an argument gave $rc: $msg"

msg=$(w "$trqlogd" --install "--fallback-dir=$(winpath "$work/fallback")" "--state-dir=$(winpath "$work/state")") \
  || fail "--install failed: $msg"
grep -q "restarted 5 s after a failure, three times a day" <<<"$msg" || fail "--install does not say the restarts: $msg"
read_back "after --install"
msg=$(w "$trqlogd" --set-recovery) || fail "--set-recovery failed: $msg"
grep -q "restarted 5 s after a failure" <<<"$msg" || fail "--set-recovery does not say the restarts: $msg"
read_back "after --set-recovery"
w "$trqlogd" --uninstall >/dev/null || fail "--uninstall failed: $(cat "$out")"

if [ -n "$unreadable" ]; then
  echo "failure actions: set and said; not read back: $unreadable; skipped" >&2
  exit 77
fi
echo "failure actions: read back after --install and --set-recovery: $expected"
