#!/usr/bin/env bash
# The cross test: the win32 DLL under Wine writes through the Linux trqlogd,
# and the lines arrive in the log's file.
#
#   cross_wine_test.sh TRQLOGD TRQREG WINE WRITER_EXE
# Exits 77 (skipped) when the Linux programs have not been built.
set -uo pipefail
trqlogd=$1 trqreg=$2 wine=$3 writer=$4
source "$(dirname "$0")/../../../scripts/lib.sh"
fail() { echo "cross test: $*" >&2; exit 1; }
[ -x "$trqlogd" ] && [ -x "$trqreg" ] || { echo "cross test: no Linux build at $trqlogd; skipped" >&2; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/trqlogd-cross-XXXXXX")
pid=
cleanup() { [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
registered=$(trq_registered_port "$port")
echo "KTESvorlog $registered/tcp" >"$work/services"
export TRQ_SERVICES="$work/services" TRQ_REGISTRY="$work/registry.db"
"$trqreg" add 'HKLM\Software\KESTRAND\TESVOR\COMMON' /v TOP /d "$work/prod" >/dev/null || fail "trqreg failed"
"$trqlogd" --fallback-dir="$work/fallback" --state-dir="$work/state" 2>"$work/trqlogd.err" &
pid=$!
for _ in $(seq 300); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.02; done

marker="cross-$$-$RANDOM"
# Wine's own helper processes outlive the writer and keep its standard
# output open: give them a file, not the pipe of the test runner.
"$wine" "$writer" "$registered" "$marker" </dev/null >"$work/wine.out" 2>&1 \
  || fail "the writer failed under Wine: $(cat "$work/wine.out")"
kill -TERM "$pid"; wait "$pid"; rc=$?; pid=
[ "$rc" -eq 0 ] || fail "trqlogd exited $rc: $(cat "$work/trqlogd.err")"

file=$(ls "$work/prod/LOG/XLOG/"XLOG1-*.log 2>/dev/null | head -n 1)
[ -n "$file" ] || fail "no log file; trqlogd said: $(cat "$work/trqlogd.err")"
shown=$(tr '\r' '~' <"$file")  # a CR shown as ~
grep -q ",EVENT,0x00000042,$marker,.*:cross_writer:7,\"from \"\"wine\"\"\"~\$" <<<"$shown" \
  || fail "the EVENT line is missing or wrong: $shown"
grep -q ",EVENT,0x00000000,second~\$" <<<"$shown" || fail "the two-line text is wrong: $shown"
lines=$(wc -l <"$file")
[ "$lines" -eq 3 ] || fail "expected 3 stored lines, found $lines: $shown"
echo "cross test: the lines from Wine arrived in $(basename "$file")"
