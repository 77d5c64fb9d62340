#!/usr/bin/env bash
# trqlogd.exe --stats and trqlog.exe --service-log given no state directory,
# under Wine: with no service and no MSI they read the default (and --stats
# says so); with the MSI's value (HKLM\Software\KESTRAND\TRQCommon
# ServiceDataDir, the 32-bit view) its "state"; with the service registered
# by --install and a --state-dir, that directory, ahead of the MSI's; with
# --install's default, %ProgramData%\KESTRAND\trqlogd\state. --stats says
# which it read on standard error, its standard output as with the
# directory named. The service is registered, never started: what is read
# are files written here.
#
#   installed_service_test.sh TRQLOGD_EXE
# trqlog.exe is the one beside TRQLOGD_EXE. Exits 77 (skipped) without Wine.
set -uo pipefail
trqlogd=$1
trqlog=$(dirname "$trqlogd")/trqlog.exe
command -v wine >/dev/null || { echo "installed service: no wine; skipped" >&2; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/trq-installed-XXXXXX")
source "$(dirname "$0")/../../../test/support/wine_session.sh"
fail() { echo "installed service: $*" >&2; exit 1; }
key='HKLM\Software\KESTRAND\TRQCommon'
cleanup() {
  w "$trqlogd" --uninstall >/dev/null 2>&1
  [ -n "${made_value:-}" ] && w reg delete "$key" /v ServiceDataDir /f /reg:32 >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

w sc query trqlogd >/dev/null && fail "a service trqlogd is registered already: uninstall it first"
w reg query "$key" /v ServiceDataDir /reg:32 >/dev/null && fail "$key ServiceDataDir is there already (an installed MSI?)"

# A stopped service's statistics file, told apart by its connections.
put_stats() {  # DIR CONNECTIONS
  mkdir -p "$1"
  printf 'trqlogd statistics\nstate: stopped\nstarted: 2027-01-04T00:00:00.000Z\nupdated: 2027-01-04T00:00:01.000Z\nstatistics: connections=%s\ncomplete: yes\n' \
    "$2" >"$1/trqlogd.stats"
}
# The service's own log there, one record naming DIR's role.
put_log() {  # DIR TEXT
  mkdir -p "$1/log"
  printf '2018/04/02 00:01:00 +00:00,EVENT,0x00000001,%s,trqlogd:7:main:1,""\r\n' "$2" >"$1/log/trqlogd1-20180402.log"
}
# trqlogd.exe --stats from $work/cwd: status in $rc, the outputs in $so, $se.
stats() {
  (cd "$work/cwd" && timeout 60 wine "$trqlogd" --stats </dev/null >"$work/so" 2>"$work/se")
  rc=$?
  so=$(tr -d '\r' <"$work/so")
  se=$(tr -d '\r' <"$work/se")
}
# trqlog.exe --service-log: status in $rc, the output in $lo.
service_log() {
  (cd "$work/cwd" && timeout 60 wine "$trqlog" --service-log </dev/null >"$work/lo" 2>&1)
  rc=$?
  lo=$(tr -d '\r' <"$work/lo")
}
mkdir -p "$work/cwd"

# --- neither: the default, relative to the working directory ----------------
stats
[ $rc -eq 3 ] && grep -qF 'trqlogd: statistics of the state directory trqlogd-state (no installed service found)' <<<"$se" \
  || fail "with no service and no MSI, --stats gave $rc: $se"
service_log
[ $rc -eq 2 ] && grep -qF 'no installed trqlogd found' <<<"$lo" || fail "with no service and no MSI, --service-log gave $rc: $lo"

# --- the MSI's directory ------------------------------------------------------
msi=$work/msi
put_stats "$msi/state" 101
put_log "$msi/state" "the MSI's"
w reg add "$key" /v ServiceDataDir /t REG_SZ /d "$(winpath "$msi")\\" /reg:32 /f >/dev/null || fail "reg add: $(cat "$out")"
made_value=1
stats
[ $rc -eq 5 ] && grep -q '^statistics: connections=101$' <<<"$so" \
  && grep -qF "trqlogd: statistics of the installed service (its state directory $(winpath "$msi")\\state, the installer's ServiceDataDir" <<<"$se" \
  || fail "with the MSI's value, --stats gave $rc: $se$so"
service_log
[ $rc -eq 0 ] && grep -q ",the MSI's," <<<"$lo" || fail "with the MSI's value, --service-log gave $rc: $lo"

# --- the service registered with a --state-dir: ahead of the MSI's -----------
svc=$work/svc
put_stats "$svc" 202
put_log "$svc" "the service's"
msg=$(w "$trqlogd" --install --state-dir "$(winpath "$svc")") || fail "--install failed: $msg"
stats
[ $rc -eq 5 ] && grep -q '^statistics: connections=202$' <<<"$so" \
  && grep -qF "trqlogd: statistics of the installed service (its state directory $(winpath "$svc"), the --state-dir the service trqlogd is registered with)" <<<"$se" \
  || fail "with the service registered, --stats gave $rc: $se$so"
# The same output as with the directory named, but for the age in the first line.
named=$(cd "$work/cwd" && timeout 60 wine "$trqlogd" --stats "--state-dir=$(winpath "$svc")" </dev/null 2>/dev/null | tr -d '\r')
[ "$(tail -n +2 <<<"$so")" = "$(tail -n +2 <<<"$named")" ] || fail "--stats without the directory printed another output than with it:$so
---
$named"
service_log
[ $rc -eq 0 ] && grep -q ",the service's," <<<"$lo" && ! grep -q "the MSI's" <<<"$lo" \
  || fail "with the service registered, --service-log gave $rc: $lo"
echo "installed service: --stats and --service-log read the registered service's $(winpath "$svc"), ahead of the MSI's"

# --- --install's default state directory --------------------------------------
w "$trqlogd" --uninstall >/dev/null || fail "--uninstall failed: $(cat "$out")"
msg=$(w "$trqlogd" --install) || fail "--install with the defaults failed: $msg"
stats
grep -qF 'trqlogd: statistics of the installed service (its state directory ' <<<"$se" \
  && grep -qF '\KESTRAND\trqlogd\state, the --state-dir the service trqlogd is registered with)' <<<"$se" \
  || fail "with --install's defaults, --stats gave $rc: $se"
exit 0
