#!/bin/sh
# Runs a command on a terminal of its own (script(1) makes one), so that a
# Windows program under Wine gets a console; the command's exit status is
# this script's. What the terminal shows goes through a file (helper
# processes that Wine starts would keep a pipe open) and is printed without
# the terminal's control sequences.
#   run_in_terminal.sh COMMAND [ARGUMENT]...
out=$(mktemp "${TMPDIR:-/tmp}/trq-terminal-XXXXXX") || exit 1
command=
for argument in "$@"; do
  command="$command '$(printf '%s' "$argument" | sed "s/'/'\\\\''/g")'"
done
script -qec "$command" /dev/null </dev/null >"$out" 2>&1
rc=$?
sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$out" | tr -d '\r'
rm -f "$out"
exit $rc
