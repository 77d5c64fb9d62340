#!/bin/sh
# Runs a Windows program under Wine for CTest. Wine starts helper processes
# of its own on demand (device drivers, services) that outlive the program;
# started from a test they would inherit CTest's output pipe and keep CTest
# waiting after the test ended. So the program writes to a file, which is
# handed on when it ends.
out=$(mktemp "${TMPDIR:-/tmp}/trq-wine-XXXXXX") || exit 1
wine "$@" >"$out" 2>&1 </dev/null
rc=$?
cat "$out"
rm -f "$out"
exit $rc
