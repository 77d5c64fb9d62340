#!/usr/bin/env bash
# End-to-end lines per second into the log files: trqlogd beside rsyslog,
# in one run on this machine. Both receive the same lines over loopback TCP
# from 1 and from 8 writer processes (one send per line, Nagle's algorithm
# on) and write them to files; each runs as a private instance with its own
# configuration in a temporary directory. A run counts only when every line
# arrived exactly once.
#
#   bench/logd_vs_rsyslog.sh            # builds the linux preset if needed
#   LINES=2000000 RUNS=5 bench/logd_vs_rsyslog.sh
#
# LINES is the total per measurement (split among the writers); RUNS the
# runs per measurement, of which the best is shown. The last row is the
# writers' own ceiling: one writer sending records (left) or lines (right)
# into a bare reader that only discards.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bin="$root/build/linux/bin"
lines_total=${LINES:-1000000}
runs=${RUNS:-3}

say() { printf '[bench] %s\n' "$*" >&2; }
die() { printf '[bench] error: %s\n' "$*" >&2; exit 1; }

if ! command -v rsyslogd >/dev/null 2>&1 && [ ! -x /usr/sbin/rsyslogd ]; then
  say "installing rsyslog"
  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends rsyslog) \
    >/dev/null 2>&1 || die "cannot install the package rsyslog"
fi
rsyslogd=$(command -v rsyslogd || echo /usr/sbin/rsyslogd)
if [ ! -x "$bin/trqlogd" ] || [ ! -x "$bin/trq_line_writer" ]; then
  say "building the linux preset"
  cmake --preset linux >/dev/null && cmake --build --preset linux --target trqlogd trq_line_writer >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/trqlogd-bench-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 500); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.01
  done
  return 1
}
now_ns() { date +%s%N; }
# Bytes of one stored line: the writer's line plus the line end (CR LF for
# trqlogd, LF for rsyslog, which keeps the line without its LF).
sample='2024/03/10 12:00:00 +09:00,EVENT,0x00000001,bench line,/opt/app/bin/writer:01000:bench:42,"writer 000 line 000000000"'
line_bytes=${#sample}  # every line the writer makes has this length

# Sends lines_total lines from $writers processes in mode $1 to port $2 and
# waits until the files matching $3 hold $4 bytes; prints lines per second.
measure() {
  local mode=$1 port=$2 pattern=$3 expected=$4 writers=$5
  local per=$((lines_total / writers))
  local start end size wpids=()
  start=$(now_ns)
  for w in $(seq 0 $((writers - 1))); do
    "$bin/trq_line_writer" "$mode" "$port" "$w" "$per" &
    wpids+=($!)
  done
  for p in "${wpids[@]}"; do wait "$p" || die "a writer failed"; done
  local deadline=$(( $(date +%s) + 120 ))
  while :; do
    # shellcheck disable=SC2086
    size=$(cat $pattern 2>/dev/null | wc -c)
    [ "$size" -ge "$expected" ] && break
    [ "$(date +%s)" -gt "$deadline" ] && die "$mode: only $size of $expected bytes arrived"
    sleep 0.002
  done
  end=$(now_ns)
  echo $(( per * writers * 1000000000 / (end - start) ))
}

# Every line exactly once: the count of distinct lines is the count sent.
check_complete() {
  local pattern=$1 expected_lines=$2
  local distinct
  # shellcheck disable=SC2086
  distinct=$(cat $pattern | tr -d '\r' | sort -u | wc -l)
  [ "$distinct" -eq "$expected_lines" ] || die "$pattern: $distinct distinct lines, $expected_lines sent"
}

# ---- trqlogd: private services file, registry store and top directory -------
run_trqlogd() {
  local writers=$1 dir="$work/trqlogd-$1-$2"
  mkdir -p "$dir/prod"
  local port; port=$(free_port)
  local registered=$(( ((port & 0xFF) << 8) | (port >> 8) ))
  echo "KTESvorlog $registered/tcp" >"$dir/services"
  export TRQ_SERVICES="$dir/services" TRQ_REGISTRY="$dir/registry.db"
  "$bin/trq_line_writer" setup-registry "$dir/prod"
  "$bin/trqlogd" --fallback-dir="$dir/fallback" --max-file-size=4G 2>"$dir/trqlogd.err" &
  local pid=$!
  pids+=("$pid")
  wait_port "$port" || die "trqlogd did not start: $(cat "$dir/trqlogd.err")"
  local per=$((lines_total / writers))
  local rate
  rate=$(measure record "$port" "$dir/prod/LOG/BENCH/BENCH*.log" $(( per * writers * (line_bytes + 2) )) "$writers")
  kill -TERM "$pid"; wait "$pid" || die "trqlogd did not exit 0"
  check_complete "$dir/prod/LOG/BENCH/BENCH*.log" $(( per * writers ))
  rm -rf "$dir"
  echo "$rate"
}

# ---- rsyslog: private configuration, TCP input, one output file -------------
run_rsyslog() {
  local writers=$1 dir="$work/rsyslog-$1-$2"
  mkdir -p "$dir/spool"
  local port; port=$(free_port)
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
  wait_port "$port" || die "rsyslogd did not start: $(cat "$dir/rsyslog.err")"
  local per=$((lines_total / writers))
  local rate
  rate=$(measure line "$port" "$dir/out.log" $(( per * writers * (line_bytes + 1) )) "$writers")
  kill -TERM "$pid"; wait "$pid" 2>/dev/null || true
  check_complete "$dir/out.log" $(( per * writers ))
  rm -rf "$dir"
  echo "$rate"
}

# ---- the writers' own ceiling: a bare reader that discards everything ------
# (one writer; tells how much of the one-writer figures is the writer's own
# cost of sending, which differs between a 2084-byte record and a line)
run_sink() {
  local mode=$1 dir="$work/sink-$1-$2"
  mkdir -p "$dir"
  local port; port=$(free_port)
  python3 -c '
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(8)
while True:  # the readiness probe connects first and sends nothing
    c, _ = s.accept()
    n = 0
    while True:
        d = c.recv(1 << 20)
        if not d: break
        n += len(d)
    if n: break
' "$port" &
  local pid=$!
  pids+=("$pid")
  wait_port "$port" || die "the bare reader did not start"
  local start end
  start=$(now_ns)
  "$bin/trq_line_writer" "$mode" "$port" 0 "$lines_total" || die "a writer failed"
  wait "$pid"
  end=$(now_ns)
  rm -rf "$dir"
  echo $(( lines_total * 1000000000 / (end - start) ))
}

best() { sort -n | tail -n 1; }

say "$lines_total lines per measurement, best of $runs runs; line of $line_bytes bytes"
printf '%-10s %8s %16s %16s %8s\n' writers lines trqlogd rsyslog ratio
for writers in 1 8; do
  t=$(for r in $(seq "$runs"); do run_trqlogd "$writers" "$r"; done | best)
  s=$(for r in $(seq "$runs"); do run_rsyslog "$writers" "$r"; done | best)
  ratio=$(awk -v a="$t" -v b="$s" 'BEGIN { printf "%.2f", a / b }')
  printf '%-10s %8s %14s/s %14s/s %7sx\n' "$writers" "$lines_total" "$t" "$s" "$ratio"
done
sr=$(for r in $(seq "$runs"); do run_sink record "$r"; done | best)
sl=$(for r in $(seq "$runs"); do run_sink line "$r"; done | best)
printf '%-10s %8s %14s/s %14s/s   (one writer into a bare reader that discards)\n' "ceiling" "$lines_total" "$sr" "$sl"
