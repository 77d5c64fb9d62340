#!/usr/bin/env bash
# End-to-end lines per second into the log files, in one run on this
# machine, for three cases side by side:
#
#   library   trqlogd fed by the library's own writer (_TRQPutEventLog)
#   record    trqlogd fed by hand-built 2084-byte records (the protocol's
#             floor for a writer: one ready record per send)
#   rsyslog   rsyslog's TCP input fed by the same lines, line-feed-terminated
#
# All three carry the very lines that the library makes (the hand-built
# writers take them from the library before the run; see
# bench/line_writer.cpp), so they store the same bytes.
# with 1, 2, 4, 8 and 16 writer processes (one connection each, one send per
# line, Nagle's algorithm on). Each measurement starts a private instance
# with its own configuration in a temporary directory. The writers connect
# first and are released together; the rate runs from that release to the
# moment the last byte was stored (the newest modification time of the
# output files, which is read only once the files hold every byte; the
# output is never read while the writers run, only its size looked at).
# (The modification time comes from the kernel's coarse clock, a few
# milliseconds at most, under 1 % of a measurement at the default size.)
# The cases alternate within each repetition, in a rotating order. After
# each measurement every line is counted: a line lost or stored twice fails
# the whole run.
#
#   bench/logd_vs_rsyslog.sh                 # builds the linux preset if needed
#   LINES=400000 RUNS=5 WRITERS="1 8" bench/logd_vs_rsyslog.sh
#
# LINES is the total per measurement (split among the writers), RUNS the
# repetitions per case; each row shows the median and, in brackets, the
# range. Needs rsyslog (with imtcp) and python3.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bin="$root/build/linux/bin"
lines_total=${LINES:-400000}
runs=${RUNS:-5}
writer_counts=${WRITERS:-"1 2 4 8 16"}

. "$root/bench/lib.sh"

case " $* " in
  *" --help "* | *" -h "*) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
esac
rsyslogd=$(command -v rsyslogd || echo /usr/sbin/rsyslogd)
[ -x "$rsyslogd" ] || die "rsyslogd is not installed (Debian package rsyslog)"
command -v python3 >/dev/null || die "python3 is needed"
if [ ! -x "$bin/trqlogd" ] || [ ! -x "$bin/trq_line_writer" ]; then
  say "building the linux preset"
  cmake --preset linux >/dev/null && cmake --build --preset linux --target trqlogd trq_line_writer >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/trqlogd-bench-XXXXXX")
pids=()
cleanup() {
  exec 3>&- 2>/dev/null || true
  for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT


# Waits until the files matching the glob $1 hold $2 bytes (looking at their
# sizes only), then prints the newest modification time in nanoseconds.
# Fails after 120 s, or when more bytes than expected arrived.
wait_stored() {
  python3 - "$1" "$2" <<'PY'
import glob, os, sys, time
pattern, expected = sys.argv[1], int(sys.argv[2])
deadline = time.time() + 120
while True:
    stats = [os.stat(f) for f in glob.glob(pattern)]
    size = sum(s.st_size for s in stats)
    if size >= expected:
        if size != expected:
            sys.exit(f"{size} bytes stored, {expected} expected")
        print(max(s.st_mtime_ns for s in stats))
        break
    if time.time() > deadline:
        sys.exit(f"only {size} of {expected} bytes arrived")
    time.sleep(0.005)
PY
}

# Every line exactly once: each writer's numbered lines, none missing, none
# twice. $1: the output glob, $2: writers, $3: lines per writer.
check_lines() {
  local pattern=$1 writers=$2 per=$3 ids total distinct
  ids="$work/ids"
  # shellcheck disable=SC2086
  grep -ho 'writer [0-9]\{3\} line [0-9]\{9\}' $pattern | sort >"$ids" || true
  total=$(wc -l <"$ids")
  distinct=$(uniq "$ids" | wc -l)
  local lost=$((writers * per - distinct)) duplicated=$((total - distinct))
  rm -f "$ids"
  [ "$lost" -eq 0 ] && [ "$duplicated" -eq 0 ] && [ "$distinct" -eq $((writers * per)) ] ||
    die "$pattern: $lost lost, $duplicated duplicated of $((writers * per)) lines"
}

# Starts $2 writers in mode $1 to port $3, releases them together and waits
# until the glob $4 holds every byte; $5 is the bytes each stored line adds
# to its text (trqlogd ends it with CR LF, rsyslog with LF). Prints lines
# per second from the release to the last byte stored.
measure() {
  local mode=$1 writers=$2 port=$3 pattern=$4 extra=$5 dir=$6
  local per=$((lines_total / writers)) wpids=() w
  rm -f "$dir/ready" "$dir/go"
  mkfifo "$dir/go"
  exec 3<>"$dir/go"  # held open here: the writers' reads block until it closes
  for w in $(seq 0 $((writers - 1))); do
    READY_FILE="$dir/ready" "$bin/trq_line_writer" "$mode" "$port" "$w" "$per" <"$dir/go" >"$dir/writer-$w.out" 3>&- &
    wpids+=($!)
  done
  local deadline=$(($(date +%s) + 30))
  until [ "$(stat -c %s "$dir/ready" 2>/dev/null || echo 0)" -ge "$writers" ]; do
    [ "$(date +%s)" -gt "$deadline" ] && die "$mode: the writers did not get ready"
    sleep 0.01
  done
  local release
  release=$(date +%s%N)
  exec 3>&-
  for p in "${wpids[@]}"; do wait "$p" || die "$mode: a writer failed"; done
  local bytes=0 sent lines
  for w in $(seq 0 $((writers - 1))); do
    read -r lines sent <"$dir/writer-$w.out"
    bytes=$((bytes + sent + lines * extra))
  done
  local stored
  stored=$(wait_stored "$pattern" "$bytes") || die "$mode with $writers writers: $stored"
  echo $((per * writers * 1000000000 / (stored - release)))
}

# ---- trqlogd: private services file, registry store and top directory -------
run_trqlogd() {
  local mode=$1 writers=$2 dir="$work/trqlogd-$1-$2-$3"
  start_bench_trqlogd "$bin/trq_line_writer" "$dir" \
    "$bin/trqlogd" --fallback-dir="$dir/fallback" --state-dir="$dir/state" --max-file-size=4G
  local rate
  rate=$(measure "$mode" "$writers" "$trqlogd_port" "$dir/prod/LOG/BENCH/BENCH*.log" 1 "$dir")
  kill -TERM "$trqlogd_pid"; wait "$trqlogd_pid" || die "trqlogd did not exit 0"
  check_lines "$dir/prod/LOG/BENCH/BENCH*.log" "$writers" $((lines_total / writers))
  rm -rf "$dir"
  echo "$rate"
}

# ---- rsyslog: private configuration, TCP input, one output file -------------
run_rsyslog() {
  local writers=$1 dir="$work/rsyslog-$1-$2"
  mkdir -p "$dir/spool"
  local port; port=$(free_port)
  # The writers make their line through the library, which needs a service
  # entry (it never connects to it).
  echo "KTESvorlog 5000/tcp" >"$dir/services"
  export TRQ_SERVICES="$dir/services" TRQ_REGISTRY="$dir/registry.db"
  cat >"$dir/rsyslog.conf" <<CONF
global(workDirectory="$dir/spool" maxMessageSize="8k")
module(load="imtcp" maxSessions="1000")
input(type="imtcp" address="127.0.0.1" port="$port" supportOctetCountedFraming="off")
main_queue(queue.type="FixedArray" queue.size="200000" queue.dequeueBatchSize="1024")
template(name="raw" type="string" string="%rawmsg%\n")
action(type="omfile" file="$dir/out.log" template="raw" ioBufferSize="64k" flushOnTXEnd="on")
CONF
  "$rsyslogd" -n -f "$dir/rsyslog.conf" -i "$dir/rsyslogd.pid" 2>"$dir/rsyslog.err" &
  local pid=$!
  pids+=("$pid")
  wait_port "$port" 500 || die "rsyslogd did not start: $(cat "$dir/rsyslog.err")"
  local rate
  # rsyslog stores the line without its line feed and the template adds one.
  rate=$(measure line "$writers" "$port" "$dir/out.log" 0 "$dir")
  kill -TERM "$pid"; wait "$pid" 2>/dev/null || true
  check_lines "$dir/out.log" "$writers" $((lines_total / writers))
  rm -rf "$dir"
  echo "$rate"
}

run_case() {
  case $1 in
    library | record) run_trqlogd "$1" "$2" "$3" ;;
    rsyslog) run_rsyslog "$2" "$3" ;;
  esac
}

# "median [min-max]" of the numbers on standard input, in k/s.
summary() {
  sort -n | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.0f [%.0f-%.0f]", m / 1000, v[1] / 1000, v[NR] / 1000 }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

cases=(library record rsyslog)
say "$lines_total lines per measurement, $runs repetitions per case, cases interleaved; $(nproc) cores"
printf '%-8s %-22s %-22s %-22s %9s %9s\n' writers "library k/s" "record k/s" "rsyslog k/s" lib/rec lib/rsys
for writers in $writer_counts; do
  declare -A rates=([library]="" [record]="" [rsyslog]="")
  for r in $(seq "$runs"); do
    for i in 0 1 2; do
      c=${cases[$(((i + r) % 3))]}
      rates[$c]+="$(run_case "$c" "$writers" "$r") "
    done
  done
  lib=$(tr ' ' '\n' <<<"${rates[library]}" | grep . | median)
  rec=$(tr ' ' '\n' <<<"${rates[record]}" | grep . | median)
  rsy=$(tr ' ' '\n' <<<"${rates[rsyslog]}" | grep . | median)
  printf '%-8s %-22s %-22s %-22s %8.2fx %8.2fx\n' "$writers" \
    "$(tr ' ' '\n' <<<"${rates[library]}" | grep . | summary)" \
    "$(tr ' ' '\n' <<<"${rates[record]}" | grep . | summary)" \
    "$(tr ' ' '\n' <<<"${rates[rsyslog]}" | grep . | summary)" \
    "$(awk -v a="$lib" -v b="$rec" 'BEGIN { print a / b }')" \
    "$(awk -v a="$lib" -v b="$rsy" 'BEGIN { print a / b }')"
  unset rates
done
