#!/usr/bin/env bash
# Runs the README's first program twice: with no services entry, where it
# must say why logging cannot start and exit 1, and against a real trqlogd of
# its own, where its line must reach the log's file.
#
#   run_first_program.sh TRQLOGD TRQREG PROGRAM
set -euo pipefail
daemon=$1 trqreg=$2 program=$3
source "$(dirname "$0")/../scripts/service_session.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/trq-first-XXXXXX")
cleanup() {
  trq_stop_service >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  printf 'FAIL: %s\n--- standard error\n' "$*" >&2
  cat "$work/err" >&2
  exit 1
}

export TRQ_REGISTRY=$work/registry.db
"$trqreg" add 'HKLM\Software\KESTRAND\TESVOR\COMMON' /v TOP /d "$work/prod" >/dev/null

# No services entry: the library cannot find the service's port.
: >"$work/no-services"
status=0
TRQ_SERVICES=$work/no-services timeout 30 "$program" 2>"$work/err" || status=$?
[ "$status" -eq 1 ] || fail "without a services entry: exit status $status, expected 1"
grep -q '^logging cannot start: error 0x[0-9A-F]\{8\} in _LogSocInit (line [0-9]* of LogInit); ' "$work/err" ||
  fail "without a services entry: the failure is not named"

trq_start_service "$daemon" "$work" || { echo "FAIL: trqlogd did not start" >&2; exit 1; }
status=0
timeout 30 "$program" 2>"$work/err" || status=$?
[ "$status" -eq 0 ] || fail "with the service: exit status $status"
trq_stop_service || fail "trqlogd did not stop cleanly"
grep -q ',EVENT,0x00000010,pump started,' "$work"/prod/LOG/ALM/ALM*.log || fail "the line is not in the log's file"
echo "first program: the failure named without a service, its line stored with one"
