#!/usr/bin/env bash
# The Windows forwarding test: a private rsyslog on Linux receives over RELP
# (imrelp, loopback) while the test program under Wine runs trqlogd.exe with
# --forward relp://127.0.0.1:PORT and its writer processes. The program
# learns the port and the collector's file from TRQ_TEST_RELP_PORT and
# TRQ_TEST_RELP_FILE (a Windows path through Wine's Z: drive).
#
#   forward_wine_test.sh WINE TEST_EXE [gtest options]
# Exits 77 (skipped) when rsyslogd or its RELP module is not installed.
set -uo pipefail
wine=$1 test_exe=$2
shift 2
rsyslogd=/usr/sbin/rsyslogd
imrelp=/usr/lib/x86_64-linux-gnu/rsyslog/imrelp.so
[ -x "$rsyslogd" ] && [ -r "$imrelp" ] || { echo "forward test: rsyslogd with imrelp is not installed; skipped" >&2; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/trqlogd-fwdwine-XXXXXX")
pid=
cleanup() { [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid"; rm -rf "$work"; }
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir "$work/work"
: >"$work/relp.log"
cat >"$work/rsyslog.conf" <<CONF
global(workDirectory="$work/work" maxMessageSize="64k")
module(load="imrelp")
template(name="raw" type="string" string="%rawmsg%\n")
ruleset(name="relp") { action(type="omfile" file="$work/relp.log" template="raw") }
input(type="imrelp" address="127.0.0.1" port="$port" ruleset="relp")
CONF
"$rsyslogd" -n -f "$work/rsyslog.conf" -i "$work/rsyslogd.pid" 2>"$work/rsyslogd.err" &
pid=$!
for _ in $(seq 1500); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.02; done
(exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "forward test: rsyslogd did not start: $(cat "$work/rsyslogd.err")" >&2; exit 1; }

export TRQ_TEST_RELP_PORT=$port TRQ_TEST_RELP_FILE="Z:${work//\//\\}\\relp.log"
# Wine's helper processes outlive the program and keep its output open:
# give them a file, not the pipe of the test runner.
"$wine" "$test_exe" "$@" </dev/null >"$work/test.out" 2>&1
rc=$?
cat "$work/test.out"
exit $rc
