#!/usr/bin/env bash
# Runs one example program against a real trqlogd of its own (registry store,
# services file and product directory in a temporary directory) and checks
# what it did: five lines read back, the dialog's caption and text on
# standard error, the default button returned.
#
#   run_example.sh TRQLOGD TRQREG PROGRAM
set -euo pipefail
daemon=$1 trqreg=$2 program=$3
source "$(dirname "$0")/../scripts/service_session.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/trq-example-XXXXXX")
cleanup() {
  trq_stop_service >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  printf 'FAIL: %s\n' "$*" >&2
  printf -- '--- output\n%s\n--- standard error\n%s\n--- trqlogd\n' "$out" "$(cat "$work/err")" >&2
  cat "$work/trqlogd.err" >&2
  exit 1
}

export TRQ_REGISTRY=$work/registry.db
unset TRQ_MSGBOX  # the dialog goes to standard error, never asks
"$trqreg" add 'HKLM\Software\KESTRAND\TESVOR\COMMON' /v TOP /d "$work/prod" >/dev/null
trq_start_service "$daemon" "$work" || { echo "FAIL: trqlogd did not start" >&2; exit 1; }

status=0
out=$("$program" EXAMPLE TESVOR 2>"$work/err") || status=$?
[ "$status" -eq 0 ] || fail "exit status $status"
grep -q '^read back 5 lines$' <<<"$out" || fail "the five lines were not read back"
for kind in EVENT BDATA DEBUG HISTORY ERROR; do
  grep -q ",$kind," <<<"$out" || fail "no $kind line read back"
done
# The caption is the executable's path, cut to 63 characters.
caption=$(readlink -f "$program")
grep -qxF "${caption:0:63}" "$work/err" || fail "the dialog's caption is not the program's path"
grep -qx 'The log NOSUCHLOG cannot be opened.' "$work/err" || fail "the dialog's text is missing"
grep -q '^dialog closed with button 1$' <<<"$out" || fail "the dialog did not return OK"
# The lines are in the log's file too, as the service stored them.
[ "$(cat "$work"/prod/LOG/EXAMPLE/EXAMPLE*.log | wc -l)" -eq 5 ] || fail "the log's files do not hold five lines"
trq_stop_service || fail "trqlogd did not stop cleanly"
printf '%s\n' "$out"
