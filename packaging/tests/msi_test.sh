#!/usr/bin/env bash
# The MSI under Wine: msiexec /i installs the DLL, its import library and
# header (byte for byte as built) and, where the MSI carries them, trqlogd.exe
# as the running service trqlogd and trqlog.exe; a sample application's lines
# then arrive through the installed DLL and service. msiexec /x leaves no
# service, none of the files (the service's statistics and positions files
# included) and the services file byte for byte as before.
# Both ways of the services file: without an entry (the installer adds its
# line and takes it away again) and with one (a present entry wins: the file
# is never touched, and the service listens at that entry's port). The
# event source trqlogd names the installed trqlogd.exe as its message file
# after the install, and is gone after the uninstall.
#
#   msi_test.sh MSI BUILD_BIN_DIR INCLUDE_DIR
# Exits 77 (skipped) without Wine or without the MSI.
set -uo pipefail
msi=$1 bin=$2 include=$3
command -v wine >/dev/null || { echo "msi: no wine; skipped" >&2; exit 77; }
[ -f "$msi" ] || { echo "msi: no MSI at $msi (wixl missing?); skipped" >&2; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/trq-msi-XXXXXX")
source "$(dirname "$0")/../../test/support/wine_session.sh"
fail() { echo "msi: $*" >&2; exit 1; }
services=$wine_services
cp -p "$services" "$work/services.saved"
msi_win=$(winpath "$msi")
cleanup() {
  w msiexec /x "$msi_win" /qn >/dev/null 2>&1
  cp -p "$work/services.saved" "$services"
  w reg delete 'HKLM\Software\KESTRAND\TESVOR\COMMON' /f >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

event_source='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\trqlogd'
has_service=0
msiinfo export "$msi" ServiceInstall 2>/dev/null | grep -q trqlogd && has_service=1
# The failure actions: the installed trqlogd.exe sets them, run once the
# service is installed and before it is started.
if [ $has_service -eq 1 ]; then
  action=$(msiinfo export "$msi" CustomAction | tr -d '\r' | awk -F'\t' '$1 == "ServiceRecovery"')
  [[ "$action" == *$'\t'TrqlogdExe$'\t'--set-recovery* ]] || fail "no custom action runs trqlogd.exe --set-recovery: '$action'"
  sequence=$(msiinfo export "$msi" InstallExecuteSequence | tr -d '\r')
  at() { awk -F'\t' -v a="$1" '$1 == a { print $3 }' <<<"$sequence"; }
  [ -n "$(at ServiceRecovery)" ] && [ "$(at ServiceRecovery)" -gt "$(at InstallServices)" ] \
    && [ "$(at ServiceRecovery)" -lt "$(at StartServices)" ] \
    || fail "ServiceRecovery (at '$(at ServiceRecovery)') is not between InstallServices and StartServices"
fi
recovery_expected="reset=86400 actions=restart/5000,restart/5000,restart/5000,none/0 non-crash=1"
recovery_note=""
installed_dirs() { find "$WINEPREFIX/drive_c" -maxdepth 3 -type d -name KESTRAND 2>/dev/null; }
[ -z "$(installed_dirs)" ] || fail "a KESTRAND directory is there before the install: $(installed_dirs)"

# One round: install, check, uninstall, check. $1 says what the services
# file holds; the services file is as the round found it.
round() {
  local what=$1 before
  before=$(sha256sum <"$services")
  w msiexec /i "$msi_win" /qn >/dev/null || fail "$what: msiexec /i failed ($?): $(cat "$out")"
  local top dir
  dir=$(find "$WINEPREFIX/drive_c" -maxdepth 4 -type d -path '*/KESTRAND/TRQCommon' | head -n 1)
  [ -n "$dir" ] || fail "$what: no KESTRAND\\TRQCommon directory after the install"
  cmp -s "$dir/bin/libTRQCommonU2017.dll" "$bin/libTRQCommonU2017.dll" || fail "$what: the installed DLL differs"
  cmp -s "$dir/lib/libTRQCommonU2017.dll.a" "$bin/../lib/libTRQCommonU2017.dll.a" || fail "$what: the import library differs"
  cmp -s "$dir/include/TRQCommon.h" "$include/TRQCommon.h" || fail "$what: the header differs"

  if [ $has_service -eq 1 ]; then
    for program in trqlogd trqlog; do
      cmp -s "$dir/bin/$program.exe" "$bin/$program.exe" || fail "$what: $program.exe is not installed as built"
    done
    w sc query trqlogd | grep -q 'STATE *: 4 *RUNNING' || fail "$what: the service does not run: $(cat "$out")"
    w reg query 'HKLM\System\CurrentControlSet\Services\trqlogd' | grep -q 'ObjectName.*NT AUTHORITY\\LocalService' \
      || fail "$what: the service's account is not LocalService: $(cat "$out")"
    w reg query "$event_source" /v EventMessageFile >/dev/null \
      && grep -qiF "$(winpath "$dir/bin/trqlogd.exe")" "$out" && w reg query "$event_source" /v TypesSupported >/dev/null \
      && grep -q 'REG_DWORD *0x7' "$out" \
      || fail "$what: the event source does not name the installed trqlogd.exe with three levels: $(cat "$out")"
    # The failure actions, read back where the manager keeps them (Wine
    # keeps none: said at the end).
    local recovery rc
    recovery=$(w "$bin/trqlogd_failure_actions_probe.exe" trqlogd); rc=$?
    if [ $rc -eq 77 ]; then
      recovery_note="the failure actions were set but not read back: $recovery"
    elif [ $rc -ne 0 ] || [ "$recovery" != "$recovery_expected" ]; then
      fail "$what: the service's failure actions are '$recovery' ($rc), not '$recovery_expected'"
    fi
    # A sample application, alone in a directory, loads the installed DLL.
    top="$work/prod-$2"
    mkdir -p "$work/app-$2" "$top"
    cp "$bin/trq_log_sample.exe" "$work/app-$2/"
    w reg add 'HKLM\Software\KESTRAND\TESVOR\COMMON' /v TOP /d "$(winpath "$top")" /f >/dev/null \
      || fail "$what: reg add failed: $(cat "$out")"
    w reg add 'HKLM\Software\KESTRAND\TESVOR\COMMON\PUMP' /v Folder /d 'LOG\PUMP' /f >/dev/null
    WINEPATH="$(winpath "$dir/bin")" w "$work/app-$2/trq_log_sample.exe" PUMP >/dev/null \
      || fail "$what: the sample application failed: $(cat "$out")"
    # One line of every kind; the service writes within its flush interval.
    local kinds=""
    for _ in $(seq 150); do
      kinds=$(cat "$top"/LOG/PUMP/*.log 2>/dev/null | cut -d, -f2 | sort | tr '\n' ' ')
      [ "$kinds" = "BDATA DEBUG ERROR EVENT HISTORY " ] && break
      sleep 0.1
    done
    [ "$kinds" = "BDATA DEBUG ERROR EVENT HISTORY " ] \
      || fail "$what: the sample's 5 lines did not arrive below $top (kinds: $kinds)"
    # Its statistics, in its state directory below ProgramData (which the
    # uninstall then leaves clean).
    local state
    state=$(find "$WINEPREFIX/drive_c" -maxdepth 4 -type d -path '*/KESTRAND/trqlogd/state' | head -n 1)
    [ -f "$state/trqlogd.stats" ] || fail "$what: no statistics file in the service's state directory"
    w "$dir/bin/trqlogd.exe" --stats "--state-dir=$(winpath "$state")" >/dev/null \
      || fail "$what: trqlogd.exe --stats does not see the service run: $(cat "$out")"
    # Given no directory, it finds the installed service's; the Prometheus
    # text lies beside the statistics (and the uninstall takes it too).
    w "$dir/bin/trqlogd.exe" --stats >/dev/null \
      || fail "$what: trqlogd.exe --stats without a directory does not see the service run: $(cat "$out")"
    grep -qF '\KESTRAND\trqlogd\state, the --state-dir the service trqlogd is registered with)' "$out" \
      || fail "$what: trqlogd.exe --stats without a directory read another one: $(cat "$out")"
    [ -f "$state/trqlogd.prom" ] || fail "$what: no trqlogd.prom beside the statistics file"
    # A forwarder's positions file, as a service that forwarded leaves it:
    # the uninstall takes it too.
    printf 'x\r\n' >"$state/forward-tcp___127_0_0_1_6514.positions"
  fi
  [ "$2" = added ] && [ $has_service -eq 1 ] && ! grep -q '^KTESvorlog 5000/tcp # added by the trqlogd installer' "$services" \
    && fail "$what: the installer's line is not in the services file"
  [ "$2" = present ] && [ "$(sha256sum <"$services")" != "$before" ] && fail "$what: the install changed a services file that had an entry"

  w msiexec /x "$msi_win" /qn >/dev/null || fail "$what: msiexec /x failed ($?): $(cat "$out")"
  [ -z "$(installed_dirs)" ] || fail "$what: files left after the uninstall: $(find "$(installed_dirs)")"
  w sc query trqlogd >/dev/null && fail "$what: the service is still registered after the uninstall"
  w reg query "$event_source" >/dev/null 2>&1 && fail "$what: the event source is still registered after the uninstall: $(cat "$out")"
  [ "$(sha256sum <"$services")" = "$before" ] || fail "$what: the services file differs after the uninstall: $(diff "$work/services.saved" "$services")"
  echo "msi: $what: installed, $([ $has_service -eq 1 ] && echo 'the service ran and stored the sample'"'"'s lines, ')removed, the services file as before"
}

# Without an entry (the prefix's file has none of its own).
sed -i '/^KTESvorlog[[:space:]]/d' "$services"
round "without a services entry" added
# With an entry at a free port, which the service then uses.
read -r port registered < <(free_port)
printf 'KTESvorlog %s/tcp\r\n' "$registered" >>"$services"
round "with a services entry" present
[ -n "$recovery_note" ] && echo "msi: $recovery_note"
exit 0
