#!/usr/bin/env bash
# The whole road of a log line, on this machine: installs what is missing,
# builds the linux preset, starts trqlogd with a registry store and services
# file of its own (in a temporary directory), configures the product's top
# directory and a log with trqreg, runs an application that writes every
# kind of line, shows them with trqlog (also --since, --output json and
# --stats), and stops the service. Nothing outside the temporary directory
# and build/ is touched. Exits non-zero on any failure.
#
#   scripts/demo.sh          # removes its directory at the end
#   scripts/demo.sh --keep   # keeps it (store, services file, log files) and
#                            # prints the commands to look at it
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bin=$root/build/linux/bin

say() { printf '\n[demo] %s\n' "$*"; }
die() { printf '[demo] error: %s\n' "$*" >&2; exit 1; }

keep=0
case "${1:-}" in
  "") ;;
  --keep) keep=1 ;;
  -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) die "unknown option '$1' (see scripts/demo.sh --help)" ;;
esac

bash scripts/install-deps.sh demo
cmake --preset linux >/dev/null
cmake --build --preset linux --target trq_sample trq_log_sample trqlogd trqreg trqlog

source scripts/service_session.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/trq-demo-XXXXXX")
cleanup() {
  trq_stop_service >/dev/null 2>&1 || true
  [ "$keep" -eq 1 ] || rm -rf "$work"
}
trap cleanup EXIT

# Everything below uses this store (and the services file that
# trq_start_service writes), never the user's.
export TRQ_REGISTRY=$work/registry.db
log=DEMO

say "the error record: the sample application records a failure and prints it"
"$bin/trq_sample"

say "configuring the product (TOP) and the log $log with trqreg"
"$bin/trqreg" add 'HKLM\Software\KESTRAND\TESVOR\COMMON' /v TOP /d "$work/prod"
"$bin/trqreg" add "HKLM\\Software\\KESTRAND\\TESVOR\\COMMON\\$log" /v Folder /d "LOG\\$log"
# DEBUG and HISTORY lines of the application SAMPLE at level 5 and above.
"$bin/trqreg" add 'HKLM\Software\KESTRAND\TESVOR\COMMON\SAMPLELOG' /v DebugLevel /t REG_DWORD /d 5
"$bin/trqreg" query 'HKLM\Software\KESTRAND\TESVOR' /s

say "starting trqlogd"
trq_start_service "$bin/trqlogd" "$work" || die "trqlogd did not start"
sed 's/^/  /' "$work/trqlogd.err"

say "the application writes one line of every kind, twice, a second apart"
"$bin/trq_log_sample" "$log" first
sleep 1
since=$(date '+%Y/%m/%d %H:%M:%S')
"$bin/trq_log_sample" "$log" second
sleep 0.3  # the service writes what it received within its flush interval

say "trqlog $log"
out=$("$bin/trqlog" --product TESVOR "$log")
printf '%s\n' "$out"
lines=$(printf '%s\n' "$out" | grep -c '' || true)
[ "$lines" -eq 10 ] || die "expected 10 lines, trqlog showed $lines"
for kind in EVENT BDATA DEBUG HISTORY ERROR; do
  printf '%s\n' "$out" | grep -q ",$kind," || die "no $kind line"
done

say "trqlog --since '$since' $log   (the second run only)"
out=$("$bin/trqlog" --product TESVOR --since "$since" "$log")
printf '%s\n' "$out"
printf '%s\n' "$out" | grep -q first && die "--since showed a line of the first run"
[ "$(printf '%s\n' "$out" | grep -c second)" -eq 5 ] || die "--since did not show the 5 lines of the second run"

say "trqlog --output json --kind ERROR $log"
"$bin/trqlog" --product TESVOR --output json --kind ERROR "$log"

say "trqlog --stats $log   (records per kind, then per hour)"
"$bin/trqlog" --product TESVOR --stats "$log"

say "stopping trqlogd"
status=0
trq_stop_service || status=$?
tail -n 1 "$work/trqlogd.err" | sed 's/^/  /'
[ "$status" -eq 0 ] || die "trqlogd exited with status $status"
say "the log's files: $(cd "$work/prod/LOG/$log" && echo *)"
if [ "$keep" -eq 1 ]; then
  say "kept $work; to look at it:"
  cat <<EOF
  export TRQ_REGISTRY=$TRQ_REGISTRY TRQ_SERVICES=$TRQ_SERVICES
  $bin/trqreg query 'HKLM\Software\KESTRAND\TESVOR' /s
  $bin/trqlog --product TESVOR $log
  ls -l $work/prod/LOG/$log
  $bin/trqlogd --fallback-dir=$work/fallback &   # to write more: $bin/trq_log_sample $log
  rm -rf $work                                    # when done
EOF
fi
say "done"
