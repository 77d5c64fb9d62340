#!/usr/bin/env bash
# trqreg end to end on a store in a temporary directory: the commands, their
# output, their exit codes, and export followed by import.
#   trqreg_test.sh PATH-TO-TRQREG
set -u
trqreg=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export TRQ_REGISTRY="$dir/registry.db"
failures=0

# expect STATUS COMMAND... : runs trqreg, checks its exit status; output in $out
expect() {
  local want=$1; shift
  out=$("$trqreg" "$@" 2>"$dir/err"); local got=$?
  if [ "$got" -ne "$want" ]; then
    echo "FAIL: trqreg $* exited $got, expected $want: $(cat "$dir/err")"; failures=$((failures + 1))
  fi
}
contains() {
  if ! grep -qF -- "$1" <<<"$out$(cat "$dir/err")"; then
    echo "FAIL: expected '$1' in: $out $(cat "$dir/err")"; failures=$((failures + 1))
  fi
}

C='HKLM\Software\KESTRAND\TESVOR\COMMON'
expect 0 add "$C" /v TOP /d /opt/tesvor
expect 0 add "$C" /v LogDateFmt /t REG_DWORD /d 1
expect 0 add "$C\\ALM" -v Folder -d 'LOGS\ALM'
expect 0 add "$C\\ErrorHandle" /v Style /t reg_dword /d 0x2
expect 0 add "$C\\SMPLOG" /v DebugLevel /t REG_DWORD /d 4294967295

expect 0 query "$C" /v top;                 contains 'REG_SZ    /opt/tesvor'
expect 0 query 'hklm\software\kestrand\tesvor\common\errorhandle' /v STYLE; contains 'REG_DWORD    0x2'
expect 0 query "$C";                        contains 'LogDateFmt    REG_DWORD    0x1'; contains "HKEY_LOCAL_MACHINE\\Software\\KESTRAND\\TESVOR\\COMMON\\ALM"
expect 0 query 'HKEY_LOCAL_MACHINE\Software\KESTRAND' /s; contains 'Folder    REG_SZ    LOGS\ALM'; contains 'DebugLevel    REG_DWORD    0xffffffff'

# Bad input: clear messages, exit 2; missing things: exit 1.
expect 2;                                   contains 'usage: trqreg'
expect 0 --help;                            contains 'REG_DWORD'
expect 2 frob "$C";                         contains "unknown command 'frob'"
expect 2 query 'HKXX\Software';             contains 'must begin with HKLM, HKCU, HKU or HKCR'
# Backslashes the shell took (unquoted) or slashes instead get the quoting hint.
for path in 'HKLMSoftwareKESTRAND' 'HKEY_LOCAL_MACHINESoftware' 'HKLM/Software/KESTRAND'; do
  expect 2 query "$path";                   contains "bad key path '$path'"; contains "use '\\' between key names (quote it in the shell)"
done
expect 2 query 'HKLM\Software\\\\A';        contains 'empty key name'
expect 2 add "$C" /v N /t REG_DWORD /d 12x; contains "bad REG_DWORD data '12x'"
expect 2 add "$C" /v N /t REG_DWORD /d 4294967296; contains 'bad REG_DWORD data'
expect 2 add "$C" /v N /t REG_BINARY /d 1;  contains "unsupported type 'REG_BINARY'"
expect 2 add "$C" /v;                       contains "option '/v' needs a value"
expect 2 delete 'HKLM';                     contains 'refusing to delete a whole root'
expect 1 query 'HKLM\Software\Nothing';     contains 'not found'
expect 1 query "$C" /v Nothing;             contains "no value 'Nothing'"
expect 1 delete "$C" /v Nothing;            contains 'not found'
expect 1 query "$C" /v N;                   contains "no value 'N'"  # the refused adds wrote nothing

# Export, delete, import: the same tree back.
expect 0 export 'HKLM\Software\KESTRAND' "$dir/kestrand.reg"
before=$("$trqreg" query 'HKLM\Software\KESTRAND' /s)
expect 0 delete 'HKLM\Software\KESTRAND\TESVOR'
expect 1 query "$C"
expect 0 import "$dir/kestrand.reg"
after=$("$trqreg" query 'HKLM\Software\KESTRAND' /s)
[ "$before" = "$after" ] || { echo "FAIL: import did not restore the exported tree"; diff <(echo "$before") <(echo "$after"); failures=$((failures + 1)); }

# A bad import file applies nothing.
printf 'Windows Registry Editor Version 5.00\n\n[HKLM\\Software\\KESTRAND\\Z]\n"A"="1"\n"B"=dword:zz\n' >"$dir/bad.reg"
expect 2 import "$dir/bad.reg";             contains 'line 5: bad dword data'; contains 'nothing was imported'
expect 1 query 'HKLM\Software\KESTRAND\Z'
printf 'not a registry file\n' >"$dir/bad2.reg"
expect 2 import "$dir/bad2.reg";            contains 'expected the header'
# Each kind of bad line is named with its number; the header is the first
# line that is not empty or a comment.
H='Windows Registry Editor Version 5.00'
K='[HKLM\Software\KESTRAND\Z]'
while IFS='|' read -r body message; do
  printf '%s\n' "; exported" "$H" "" "$K" "$body" >"$dir/line.reg"
  expect 2 import "$dir/line.reg";          contains "line 5: $message"; contains 'nothing was imported'
done <<'EOF_CASES'
[HKLM\Software\KESTRAND\Y|a key line must end in ']'
[HKLM]|a key below the root is needed
[HKXX\Software]|bad key path 'HKXX\Software': it must begin with HKLM
@="x"|default values are not supported
A=1|expected "NAME"=DATA
"A"="unterminated|bad string data
"A"="x"y|bad string data
"A"=dword:123456789|bad dword data
"A"=hex(3):0|bad hex data
"A"=hex():00|bad hex data
"A"=qword:1|unsupported data
EOF_CASES
printf '%s\n' "$H" '[-HKLM\Software\KESTRAND\Z]' '"A"="1"' >"$dir/line.reg"
expect 2 import "$dir/line.reg";            contains 'line 3: a value line outside a key'
expect 1 query 'HKLM\Software\KESTRAND\Z'
printf '%s\n' "$H" "$K" '"A"="say \"hi\""' '"B"=dword:0000000a' '"C"=hex(3):0a,0b' '"C"=-' >"$dir/good.reg"
expect 0 import "$dir/good.reg"
expect 0 query 'HKLM\Software\KESTRAND\Z' /v A; contains 'REG_SZ    say "hi"'
expect 0 query 'HKLM\Software\KESTRAND\Z' /v B; contains 'REG_DWORD    0xa'
expect 1 query 'HKLM\Software\KESTRAND\Z' /v C

# A store file that is no store is reported, not overwritten.
printf 'garbage that is no database at all, long enough to look like a header..........................' >"$dir/junk.db"
cp "$dir/junk.db" "$dir/junk.orig"
TRQ_REGISTRY="$dir/junk.db" expect 1 query "$C"; contains 'damaged or is no registry store'
cmp -s "$dir/junk.db" "$dir/junk.orig" || { echo "FAIL: the damaged file was changed"; failures=$((failures + 1)); }

# A store that is read-only to the user (a machine-wide one) can be queried
# and exported. Checked as the user nobody where this runs as root.
ro=$dir/readonly
chmod 0711 "$dir" && mkdir -m 0755 "$ro" && mkdir -m 0777 "$ro/out" && cp "$TRQ_REGISTRY" "$ro/registry.db" && chmod 0644 "$ro/registry.db"
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups env TRQ_REGISTRY="$ro/registry.db" "$trqreg" "$@"; }
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null && as_nobody --help >/dev/null 2>&1; then
  out=$(as_nobody query "$C" /s 2>&1) || { echo "FAIL: query of a read-only store: $out"; failures=$((failures + 1)); }
  grep -qF 'LogDateFmt    REG_DWORD    0x1' <<<"$out" || { echo "FAIL: query of a read-only store showed: $out"; failures=$((failures + 1)); }
  out=$(as_nobody query "$C" /v TOP 2>&1) || { echo "FAIL: value query of a read-only store: $out"; failures=$((failures + 1)); }
  out=$(as_nobody export 'HKLM\Software\KESTRAND' "$ro/out/k.reg" 2>&1) || { echo "FAIL: export of a read-only store: $out"; failures=$((failures + 1)); }
  out=$(as_nobody add "$C" /v X /d y 2>&1) && { echo "FAIL: a write into a read-only store succeeded"; failures=$((failures + 1)); }
  grep -q 'access denied' <<<"$out" || { echo "FAIL: a write into a read-only store said: $out"; failures=$((failures + 1)); }
else
  echo "SKIP: read-only store not checked (needs root and setpriv to run as nobody, and trqreg reachable by nobody)"
fi

# A store that is not there: the commands that read say so and make none;
# add makes it.
M="$dir/missing.db"
for command in "query $C" "query $C /v TOP" "delete $C /v TOP" "delete $C" "export HKLM\\Software $dir/x.reg"; do
  # shellcheck disable=SC2086 # the words of the command
  TRQ_REGISTRY="$M" expect 1 $command;      contains "the registry store $M does not exist"
  [ ! -e "$M" ] || { echo "FAIL: trqreg $command made the store"; failures=$((failures + 1)); rm -f "$M"; }
done
TRQ_REGISTRY="$M" expect 0 add "$C" /v TOP /d /opt/tesvor
TRQ_REGISTRY="$M" expect 0 query "$C" /v TOP; contains '/opt/tesvor'

# A store with a damaged page that reads do not come upon takes no write:
# the page of the last values overwritten, then the first value written.
if command -v sqlite3 >/dev/null 2>&1; then
  D="$dir/inner.db"
  { printf '%s\n\n%s\n' 'Windows Registry Editor Version 5.00' '[HKLM\Software\KESTRAND\D]'
    for i in $(seq 0 399); do printf '"Value%d"=dword:00000001\n' "$i"; done; } >"$dir/many.reg"
  TRQ_REGISTRY="$D" expect 0 import "$dir/many.reg"
  size=$(sqlite3 "$D" 'PRAGMA page_size')
  root=$(sqlite3 "$D" "SELECT rootpage FROM sqlite_schema WHERE name = 'vals'")
  # The values' root is an interior page (type 2) with its right-most child at bytes 8..11.
  read -r type _ _ _ _ _ _ _ b0 b1 b2 b3 < <(od -An -tu1 -j $(((root - 1) * size)) -N12 "$D")
  if [ "$type" -ne 2 ]; then
    echo "FAIL: the values' root page is of type $type, not an interior page"; failures=$((failures + 1))
  else
    page=$(((b0 << 24) | (b1 << 16) | (b2 << 8) | b3))
    head -c "$size" /dev/zero | tr '\0' 'Z' | dd of="$D" bs="$size" seek=$((page - 1)) conv=notrunc status=none
    cp "$D" "$dir/inner.orig"
    TRQ_REGISTRY="$D" expect 0 query 'HKLM\Software\KESTRAND\D' /v Value0; contains 'REG_DWORD    0x1'
    TRQ_REGISTRY="$D" expect 1 add 'HKLM\Software\KESTRAND\D' /v Value0 /d 2; contains 'the store file is damaged (its integrity check failed)'
    TRQ_REGISTRY="$D" expect 1 delete 'HKLM\Software\KESTRAND\D' /v Value0; contains 'the store file is damaged'
    TRQ_REGISTRY="$D" expect 1 add 'HKLM\Software\KESTRAND\E'; contains 'the store file is damaged'
    cmp -s "$D" "$dir/inner.orig" || { echo "FAIL: the store with a damaged page was written"; failures=$((failures + 1)); }
  fi
else
  echo "no sqlite3 program: the damaged page case is not checked"
fi

if [ "$failures" -ne 0 ]; then echo "$failures failure(s)"; exit 1; fi
echo "trqreg: all checks passed"
