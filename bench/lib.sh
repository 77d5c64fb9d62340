# Sourced by the benchmark scripts: what each of them needs to report, to
# find a port and to wait for a service on it.
#   say TEXT...          a line on standard error
#   die TEXT...          the same as an error, then exit 1
#   free_port            a free loopback port
#   registered_for PORT  the services-file number under which the service
#                        listens on PORT (scripts/lib.sh's trq_registered_port)
#   wait_port PORT [N]   waits until something listens on PORT, trying N
#                        times 10 ms apart (default 1000); false if never
#   now_ns               the wall clock in nanoseconds
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
say() { printf '[bench] %s\n' "$*" >&2; }
die() { printf '[bench] error: %s\n' "$*" >&2; exit 1; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
registered_for() { trq_registered_port "$1"; }
wait_port() {
  for _ in $(seq "${2:-1000}"); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.01
  done
  return 1
}
now_ns() { date +%s%N; }

# Starts a trqlogd for a measurement in directory $2, with a services entry,
# a registry store and a top directory ($2/prod) of its own, set up by the
# line writer $1; the rest is the command that runs trqlogd (its standard
# error goes to $2/trqlogd.err). Sets trqlogd_pid and trqlogd_port, adds the
# pid to pids and waits for the port.
start_bench_trqlogd() {
  local writer=$1 dir=$2
  shift 2
  mkdir -p "$dir/prod"
  trqlogd_port=$(free_port)
  echo "KTESvorlog $(registered_for "$trqlogd_port")/tcp" >"$dir/services"
  export TRQ_SERVICES="$dir/services" TRQ_REGISTRY="$dir/registry.db"
  "$writer" setup-registry "$dir/prod"
  "$@" 2>"$dir/trqlogd.err" &
  trqlogd_pid=$!
  pids+=("$trqlogd_pid")
  wait_port "$trqlogd_port" 3000 || die "trqlogd did not start: $(cat "$dir/trqlogd.err")"
}
