#!/usr/bin/env bash
# Forwarding throughput and delay: trqlogd stores the lines of 8 writer
# processes and forwards them to a private rsyslog over RELP, TCP, TLS and
# RELP in TLS, in the same run. Shown per transport: trqlogd's storing rate (lines in its
# files per second), the forwarding rate (lines in the collector's file per
# second, from the first line written to the last forwarded), and the time
# from a line appearing in trqlogd's file to it appearing in the
# collector's file (p50, p99; both files watched every millisecond, so the
# figures carry about a millisecond of that watching). Last, an outage: the
# collector is down while the lines are stored; trqlogd's peak memory before,
# with the backlog, and after catching up, and the rate of catching up.
#
# Each side's own ceiling beside it: the same runs with a collector that
# keeps nothing (trq_forward_peer sink, "to sink": what the forwarder alone
# sends, RELP and TCP), and rsyslog fed by a sender that costs nothing per
# message (trq_forward_peer send: what the collector alone takes, in 1 or
# more sessions at once).
#
#   TRANSPORTS="relp tcp tls relp+tls"   the transports measured
#   COLLECTORS="rsyslog sink"   which collectors the forwarding runs go to
#   SESSIONS="1 4"              the session counts of the collector-alone runs
#   RULESET_QUEUE='queue.type="LinkedList" queue.workerThreads="4"'
#   OMFILE='asyncWriting="on" ioBufferSize="1m" flushOnTXEnd="off"'
#                               settings of the private rsyslog's ruleset and file
#   OUTAGE=                     leaves the outage run out
#   PROFILE=DIR                 trqlogd runs under perf record, its data in DIR
#
# BASELINE names another trqlogd (an older build kept aside) to measure in
# the same run, interleaved with this tree's: each transport runs with one,
# then the other, so that both see the same load on the machine.
#
#   bench/forward_bench.sh                 # builds the linux preset if needed
#   LINES=400000 WRITERS=8 bench/forward_bench.sh
#   BASELINE=/tmp/old/trqlogd bench/forward_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bin="$root/build/linux/bin"
lines_total=${LINES:-200000}
writers=${WRITERS:-8}
baseline=${BASELINE:-}

. "$root/bench/lib.sh"

rsyslogd=$(command -v rsyslogd || echo /usr/sbin/rsyslogd)
[ -z "$baseline" ] || [ -x "$baseline" ] || die "BASELINE $baseline is no program"
[ -x "$rsyslogd" ] || die "rsyslogd is not installed (scripts/install-deps.sh linux)"
command -v certtool >/dev/null || die "certtool is not installed (gnutls-bin)"
if [ ! -x "$bin/trqlogd" ] || [ ! -x "$bin/trq_line_writer" ] || [ ! -x "$bin/trq_forward_peer" ]; then
  say "building the linux preset"
  cmake --preset linux >/dev/null &&
    cmake --build --preset linux --target trqlogd trq_line_writer trq_forward_peer >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/trqlogd-forward-bench-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT


# A certificate authority and a server certificate for localhost.
certs="$work/certs"
mkdir -p "$certs"
printf 'cn = "bench CA"\nca\ncert_signing_key\nexpiration_days = 2\n' >"$certs/ca.tmpl"
printf 'cn = "localhost"\ndns_name = "localhost"\ntls_www_server\nsigning_key\nencryption_key\nexpiration_days = 2\n' \
  >"$certs/server.tmpl"
# imrelp in TLS takes only a sender with a certificate.
printf 'cn = "bench client"\ndns_name = "bench.client"\ntls_www_client\nsigning_key\nexpiration_days = 2\n' \
  >"$certs/client.tmpl"
{
  certtool --generate-privkey --outfile "$certs/ca.key"
  certtool --generate-self-signed --load-privkey "$certs/ca.key" --template "$certs/ca.tmpl" --outfile "$certs/ca.pem"
  certtool --generate-privkey --outfile "$certs/server.key"
  certtool --generate-certificate --load-privkey "$certs/server.key" --load-ca-certificate "$certs/ca.pem" \
    --load-ca-privkey "$certs/ca.key" --template "$certs/server.tmpl" --outfile "$certs/server.pem"
  certtool --generate-privkey --outfile "$certs/client.key"
  certtool --generate-certificate --load-privkey "$certs/client.key" --load-ca-certificate "$certs/ca.pem" \
    --load-ca-privkey "$certs/ca.key" --template "$certs/client.tmpl" --outfile "$certs/client.pem"
} >/dev/null 2>&1 || die "certtool failed"

# Watches the stored file and the collector's file until both hold
# $expected lines; prints "store_rate forward_rate p50_ms p99_ms start", the
# rates counted from the first line stored, at wall-clock second `start`.
# With no collector's file ("-") only the stored file is watched, and the
# forwarding figures are "-".
watch() {
  python3 - "$@" <<'PY'
import glob, sys, time
stored_glob, collected, expected = sys.argv[1], sys.argv[2], int(sys.argv[3])
seen = [{}, {}]
files = [None, None]
rest = [b"", b""]
done = [None, None]
watched = (0,) if collected == "-" else (0, 1)
if collected == "-":
    done[1] = 0
deadline = time.time() + 600
def key(line):
    at = line.rfind(b"\"writer ") + 1
    return line[at:at + 25] if at > 0 else None
while (done[0] is None or done[1] is None) and time.time() < deadline:
    now = time.time()
    for i in watched:
        if files[i] is None:
            names = glob.glob(stored_glob) if i == 0 else [collected]
            try:
                files[i] = open(names[0], "rb") if names else None
            except OSError:
                files[i] = None
            if files[i] is None:
                continue
        data = rest[i] + files[i].read()
        lines = data.split(b"\n")
        rest[i] = lines.pop()
        for line in lines:
            k = key(line)
            if k is not None and k not in seen[i]:
                seen[i][k] = now
        if done[i] is None and len(seen[i]) >= expected:
            done[i] = now
    time.sleep(0.001)
if done[0] is None or done[1] is None:
    sys.exit("only %d stored and %d forwarded of %d lines" % (len(seen[0]), len(seen[1]), expected))
start = min(seen[0].values())  # the first line stored
if collected == "-":
    print("%d - - - %.6f" % (expected / (done[0] - start), start))
    sys.exit(0)
delays = sorted(seen[1][k] - seen[0][k] for k in seen[1] if k in seen[0])
p = lambda q: delays[min(len(delays) - 1, int(q * len(delays)))] * 1000
print("%d %d %.1f %.1f %.6f" % (expected / (done[0] - start), expected / (done[1] - start), p(0.5), p(0.99), start))
PY
}

# The rsyslog input and the trqlogd URL of transport $1 at port $2.
input_of() {
  case "$1" in
    relp) echo "input(type=\"imrelp\" address=\"127.0.0.1\" port=\"$2\" ruleset=\"out\")" ;;
    tcp) echo "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"$2\" ruleset=\"out\")" ;;
    tls) echo "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"$2\" ruleset=\"out\" streamDriver.name=\"gtls\" streamDriver.mode=\"1\" streamDriver.authMode=\"anon\")" ;;
    relp+tls) echo "input(type=\"imrelp\" address=\"127.0.0.1\" port=\"$2\" ruleset=\"out\" tls=\"on\" tls.caCert=\"$certs/ca.pem\" tls.myCert=\"$certs/server.pem\" tls.myPrivKey=\"$certs/server.key\" tls.authMode=\"name\" tls.permittedPeer=[\"bench.client\"])" ;;
  esac
}
url_of() { case "$1" in relp) echo "relp://127.0.0.1:$2" ;; tcp) echo "tcp://127.0.0.1:$2" ;; tls) echo "tls://localhost:$2" ;; relp+tls) echo "relp+tls://localhost:$2" ;; esac; }

# A private rsyslog in $1 receiving transport $2 at port $3 into $1/out.log.
start_rsyslog() {
  local dir=$1 omfile=${OMFILE:-'ioBufferSize="64k" flushOnTXEnd="on"'} queue=${RULESET_QUEUE:-}
  mkdir -p "$dir/spool"
  cat >"$dir/rsyslog.conf" <<CONF
global(workDirectory="$dir/spool" defaultNetstreamDriverCAFile="$certs/ca.pem"
       defaultNetstreamDriverCertFile="$certs/server.pem" defaultNetstreamDriverKeyFile="$certs/server.key")
module(load="imrelp")
module(load="imtcp")
template(name="raw" type="string" string="%rawmsg%\n")
ruleset(name="out" $queue) { action(type="omfile" file="$dir/out.log" template="raw" $omfile) }
$(input_of "$2" "$3")
CONF
  "$rsyslogd" -n -f "$dir/rsyslog.conf" -i "$dir/rsyslogd.pid" 2>"$dir/rsyslog.err" &
  rsyslog_pid=$!
  pids+=("$rsyslog_pid")
  wait_port "$3" || die "rsyslogd did not start: $(cat "$dir/rsyslog.err")"
}

# trqlogd ($trqlogd, this tree's unless told) in $1 forwarding to $2; sets trqlogd_pid and trqlogd_port.
start_trqlogd() {
  local dir=$1 client=() profile=()
  [[ $2 == relp+tls://* ]] && client=(--forward-cert="$certs/client.pem" --forward-key="$certs/client.key")
  [ -n "${PROFILE:-}" ] && profile=(perf record -q -g -o "$PROFILE/perf-$(basename "$dir").data" --)
  start_bench_trqlogd "$bin/trq_line_writer" "$dir" "${profile[@]}" \
    "${trqlogd:-$bin/trqlogd}" --fallback-dir="$dir/fallback" --max-file-size=4G --state-dir="$dir/state" \
    --forward="$2" --forward-ca="$certs/ca.pem" "${client[@]}"
}

write_lines() {
  local per=$((lines_total / writers))
  for w in $(seq 0 $((writers - 1))); do "$bin/trq_line_writer" record "$trqlogd_port" "$w" "$per" >/dev/null & done
}

peak_kib() { awk '/VmHWM/ { print $2 }' "/proc/$1/status"; }

# Each measurement runs in a subshell of its own (read < <(run ...)): it
# ends what it started itself, also when it fails.
stop_started() { for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done; }

# One measurement of transport $1 with collector $2: "rsyslog" (the
# private rsyslog, writing its file) or "sink" (trq_forward_peer sink: the
# forwarder's own ceiling). Prints "store_rate forward_rate p50_ms p99_ms".
run() {
  trap stop_started EXIT
  local transport=$1 collector=$2 dir="$work/$1-$2"
  local total=$(( lines_total / writers * writers ))
  local rport; rport=$(free_port)
  local collected=-
  if [ "$collector" = sink ]; then
    "$bin/trq_forward_peer" sink "$transport" "$rport" "$total" >"$dir.sink" &
    local sink=$!
    pids+=("$sink")
    wait_port "$rport" || die "the sink did not start"
  else
    start_rsyslog "$dir" "$transport" "$rport"
    collected=$dir/out.log
  fi
  start_trqlogd "$dir" "$(url_of "$transport" "$rport")"
  watch "$dir/prod/LOG/BENCH/BENCH*.log" "$collected" "$total" >"$dir/result" &
  local watcher=$!
  sleep 0.5  # the watcher looks before the first line comes
  write_lines
  wait "$watcher" || die "$transport: $(cat "$dir/result") $(tail -3 "$dir/trqlogd.err")"
  local store fwd p50 p99 start
  read -r store fwd p50 p99 start <"$dir/result"
  if [ "$collector" = sink ]; then
    wait "$sink" || die "$transport: the sink failed"
    local last; last=$(cut -d' ' -f2 "$dir.sink")
    fwd=$(python3 -c "print(int($total / ($last - $start)))")
  else
    kill -TERM "$rsyslog_pid"; wait "$rsyslog_pid" || true
  fi
  kill -TERM "$trqlogd_pid"; wait "$trqlogd_pid" || true
  rm -rf "$dir" "$dir.sink"
  echo "$store $fwd $p50 $p99"
}

# The collector alone: trq_forward_peer send pushes the lines over transport
# $1 in $2 sessions at once to the private rsyslog; prints the lines per
# second from the first sent to the last in the collector's file.
collector_alone() {
  trap stop_started EXIT
  local transport=$1 sessions=$2 dir="$work/$1-alone"
  local total=$(( lines_total / sessions * sessions ))
  local rport; rport=$(free_port)
  start_rsyslog "$dir" "$transport" "$rport"
  local start; start=$(now_ns)
  local seconds length
  read -r seconds length < <("$bin/trq_forward_peer" send "$transport" "$rport" "$total" "$sessions") ||
    die "the sender failed"
  # Every message is one line of the same length in the collector's file.
  wait_size "$dir/out.log" $(( total * (length + 1) ))
  local end; end=$(now_ns)
  kill -TERM "$rsyslog_pid"; wait "$rsyslog_pid" || true
  rm -rf "$dir"
  echo $(( total * 1000000000 / (end - start) ))
}

# An outage over RELP: the collector is down while every line is stored,
# then comes up. Prints trqlogd's peak memory (KiB) before the lines, once
# they are stored, once they are forwarded, and the catching-up rate.
outage() {
  trap stop_started EXIT
  local dir="$work/outage" rport; rport=$(free_port)
  local total=$(( lines_total / writers * writers ))
  start_trqlogd "$dir" "$(url_of relp "$rport")"
  local before; before=$(peak_kib "$trqlogd_pid")
  write_lines
  wait_count "$dir/prod/LOG/BENCH/BENCH*.log" "$total"
  local stored; stored=$(peak_kib "$trqlogd_pid")
  local start; start=$(date +%s%N)
  start_rsyslog "$dir" relp "$rport"
  wait_count "$dir/out.log" "$total"
  local end; end=$(date +%s%N)
  local after; after=$(peak_kib "$trqlogd_pid")
  kill -TERM "$trqlogd_pid"; wait "$trqlogd_pid" || true
  kill -TERM "$rsyslog_pid"; wait "$rsyslog_pid" || true
  rm -rf "$dir"
  echo "$before $stored $after $(( total * 1000000000 / (end - start) ))"
}

# Waits until the file $1 holds $2 bytes.
wait_size() {
  local deadline=$(( $(date +%s) + 600 ))
  until [ "$(stat -c %s "$1" 2>/dev/null || echo 0)" -ge "$2" ]; do
    [ "$(date +%s)" -gt "$deadline" ] && die "only $(stat -c %s "$1" 2>/dev/null) of $2 bytes in $1"
    sleep 0.005
  done
}

# Waits until the files matching $1 hold $2 lines.
wait_count() {
  local deadline=$(( $(date +%s) + 600 ))
  # shellcheck disable=SC2086
  until [ "$(cat $1 2>/dev/null | wc -l)" -ge "$2" ]; do
    [ "$(date +%s)" -gt "$deadline" ] && die "only $(cat $1 2>/dev/null | wc -l) of $2 lines in $1"
    sleep 0.05
  done
}

say "$lines_total lines from $writers writers per transport, on $(nproc) cores"
printf '%-6s %-9s %-8s %14s %14s %10s %10s\n' over trqlogd to storing forwarding p50 p99
for t in ${TRANSPORTS:-relp tcp tls relp+tls}; do
  for to in ${COLLECTORS:-rsyslog sink}; do
    # No sink speaks TLS: the forwarder's TLS ceiling is not measured alone.
    [ "$to" = sink ] && [ "${t#relp+}" = tls ] && continue
    for which in ${baseline:+baseline} this; do
      trqlogd=$bin/trqlogd
      [ "$which" = baseline ] && trqlogd=$baseline
      read -r store fwd p50 p99 < <(run "$t" "$to")
      printf '%-6s %-9s %-8s %12s/s %12s/s %8sms %8sms\n' "$t" "$which" "$to" "$store" "$fwd" "$p50" "$p99"
    done
  done
done
for t in ${TRANSPORTS:-relp tcp}; do
  [ "${t#relp+}" = tls ] && continue
  for sessions in ${SESSIONS:-1}; do
    rate=$(collector_alone "$t" "$sessions")
    printf 'rsyslog alone over %s, %s session(s), from a sender that costs nothing: %s lines/s\n' "$t" "$sessions" "$rate"
  done
done
[ -n "${OUTAGE-1}" ] || exit 0
trqlogd=$bin/trqlogd
read -r before stored after rate < <(outage)
printf 'outage over RELP: trqlogd peak memory %s KiB at start, %s KiB with %s lines waiting, %s KiB after\n' \
  "$before" "$stored" "$lines_total" "$after"
printf 'catching up after the outage: %s lines/s (from the collector'"'"'s start, with the wait for the next reconnect)\n' "$rate"
