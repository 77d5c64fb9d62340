#!/usr/bin/env bash
# The Windows road of a log line, under Wine on this Linux machine: builds
# the win32 preset with its MSI, installs it with msiexec, shows the running
# service trqlogd, configures the product's top directory and a log with
# reg.exe, runs the sample application against the installed DLL, shows its
# lines with the installed trqlog.exe, stops the service with sc (its drain
# reported as STOP_PENDING, then STOPPED), uninstalls, and checks that no
# service, no file and no change of the services file remain. Uses the Wine
# prefix build/wineprefix (or WINEPREFIX). Exits non-zero on any failure.
#
#   scripts/demo-windows.sh             # removes what it installed at the end
#   scripts/demo-windows.sh --keep      # leaves it installed and says how to look
#   scripts/demo-windows.sh --no-build  # the build at hand, as the tests run it
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${TRQ_WIN32_BUILD:-$root/build/win32}

say() { printf '\n[demo-windows] %s\n' "$*"; }
die() { printf '[demo-windows] error: %s\n' "$*" >&2; exit 1; }

keep=0 build_it=1
for arg in "$@"; do
  case "$arg" in
    --keep) keep=1 ;;
    --no-build) build_it=0 ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown option '$arg' (see scripts/demo-windows.sh --help)" ;;
  esac
done

if [ $build_it -eq 1 ]; then
  bash scripts/install-deps.sh win32
  cmake --preset win32 >/dev/null
  # A build configured without wixl has no MSI target (its configuration
  # said so).
  cmake --build --preset win32 --target help 2>/dev/null | grep -q '^trq_msi:' \
    || die "the win32 build makes no MSI: wixl was not found when it was configured" \
           "(install the Debian package wixl, e.g. scripts/install-deps.sh win32, or point TRQ_WIXL at it)"
  cmake --build --preset win32 --target trq_msi trq_log_sample
fi
msi=$(ls "$build"/TRQCommon-*.msi 2>/dev/null | head -n 1)
[ -n "$msi" ] || die "no MSI in $build: not built yet, or wixl (the Debian package wixl) was missing when it was configured"
if ! msiinfo export "$msi" ServiceInstall 2>/dev/null | grep -q trqlogd; then
  # The tests run this on every win32 build; one without trqlogd.exe skips it.
  [ $build_it -eq 1 ] || { echo "[demo-windows] the MSI carries no trqlogd.exe; skipped" >&2; exit 77; }
  die "the MSI carries no trqlogd.exe (this build makes none)"
fi

export WINEDEBUG=-all WINEPREFIX=${WINEPREFIX:-$root/build/wineprefix}
mkdir -p "$WINEPREFIX"
work=$(mktemp -d "${TMPDIR:-/tmp}/trq-demo-windows-XXXXXX")
out=$work/out
# Wine's lasting processes (services.exe) would hold a pipe: every Windows
# program writes into a file, which is shown afterwards.
win() { wine "$@" </dev/null >"$out" 2>&1; local rc=$?; tr -d '\r' <"$out"; return $rc; }
winpath() { winepath -w "$1" 2>/dev/null; }
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i </dev/null >/dev/null 2>&1 || die "wineboot failed"
  # The session that made the prefix ends first: its service manager is
  # still settling the new registry, and an install meanwhile goes astray.
  timeout 300 wineserver -w 2>/dev/null || true
fi
wineboot </dev/null >/dev/null 2>&1 || die "wineboot failed"

services=$WINEPREFIX/drive_c/windows/system32/drivers/etc/services
cp -p "$services" "$work/services.before"
msi_win=$(winpath "$msi")
installed=0
cleanup() {
  if [ $installed -eq 1 ] && [ $keep -eq 0 ]; then win msiexec /x "$msi_win" /qn >/dev/null 2>&1 || true; fi
  [ $keep -eq 1 ] || rm -rf "$work"
}
trap cleanup EXIT

say "msiexec /i $(basename "$msi") /qn"
win msiexec /i "$msi_win" /qn >/dev/null || die "msiexec /i failed: $(cat "$out")"
installed=1
dir=$(find "$WINEPREFIX/drive_c" -maxdepth 4 -type d -path '*/KESTRAND/TRQCommon' | head -n 1)
[ -n "$dir" ] || die "nothing installed below Program Files"
find "$dir" -type f | sed "s|^$WINEPREFIX/drive_c|  C:|"
grep -n 'KTESvorlog' "$services" | sed 's/^/  services: /' || true

say "sc query trqlogd"
win sc query trqlogd | sed 's/^/  /'
grep -q 'RUNNING' "$out" || die "the service does not run"

log=DEMO
top=$work/prod
mkdir -p "$top"
say "configuring the product (TOP) and the log $log with reg.exe"
K='HKLM\Software\KESTRAND\TESVOR\COMMON'
win reg add "$K" /v TOP /d "$(winpath "$top")" /f >/dev/null || die "reg add failed: $(cat "$out")"
win reg add "$K\\$log" /v Folder /d "LOG\\$log" /f >/dev/null
win reg add "$K\\SAMPLELOG" /v DebugLevel /t REG_DWORD /d 5 /f >/dev/null
win reg query 'HKLM\Software\KESTRAND\TESVOR' /s | sed 's/^/  /'

say "the sample application (beside no DLL: it loads the installed one) writes every kind of line"
mkdir -p "$work/app"
cp "$build/bin/trq_log_sample.exe" "$work/app/"
export WINEPATH
WINEPATH=$(winpath "$dir/bin")
win "$work/app/trq_log_sample.exe" "$log" first >/dev/null || die "the sample failed: $(cat "$out")"
win "$work/app/trq_log_sample.exe" "$log" second >/dev/null || die "the sample failed: $(cat "$out")"

say "trqlog.exe $log"
shown=""
for _ in $(seq 100); do
  shown=$(win "$dir/bin/trqlog.exe" --product TESVOR "$log" || true)
  [ "$(printf '%s\n' "$shown" | grep -c ',' || true)" -ge 10 ] && break
  sleep 0.2
done
printf '%s\n' "$shown" | sed 's/^/  /'
lines=$(printf '%s\n' "$shown" | grep -c ',' || true)
[ "$lines" -eq 10 ] || die "expected 10 lines, trqlog.exe showed $lines"
for kind in EVENT BDATA DEBUG HISTORY ERROR; do
  printf '%s\n' "$shown" | grep -q ",$kind," || die "no $kind line"
done

say "sc stop trqlogd: the service drains, then stops"
win sc stop trqlogd | sed 's/^/  /'
for _ in $(seq 300); do
  win sc query trqlogd >/dev/null; grep -q 'STOPPED' "$out" && break; sleep 0.1
done
grep -q 'STOPPED' "$out" || die "the service did not stop"
sed 's/^/  /' "$out"

if [ $keep -eq 1 ]; then
  say "kept: installed in $dir; the logs in $top"
  echo "  WINEPREFIX=$WINEPREFIX wine sc start trqlogd"
  echo "  WINEPREFIX=$WINEPREFIX wine '$dir/bin/trqlog.exe' --product TESVOR $log"
  echo "  WINEPREFIX=$WINEPREFIX wine msiexec /x '$msi_win' /qn     # uninstall"
  exit 0
fi

say "msiexec /x $(basename "$msi") /qn"
win msiexec /x "$msi_win" /qn >/dev/null || die "msiexec /x failed: $(cat "$out")"
installed=0
win reg delete 'HKLM\Software\KESTRAND\TESVOR' /f >/dev/null || true
win sc query trqlogd >/dev/null && die "the service is still registered"
[ -z "$(find "$WINEPREFIX/drive_c" -maxdepth 3 -type d -name KESTRAND)" ] || die "files are left"
cmp -s "$services" "$work/services.before" || die "the services file changed"
echo "  no service, no files, the services file as before"
