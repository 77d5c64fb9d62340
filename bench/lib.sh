# Sourced by the benchmark scripts: what each of them needs to report, to
# find a port and to wait for a service on it.
#   say TEXT...          a line on standard error
#   die TEXT...          the same as an error, then exit 1
#   free_port            a free loopback port
#   registered_for PORT  the services-file number under which the service
#                        listens on PORT (it exchanges the number's two bytes)
#   wait_port PORT [N]   waits until something listens on PORT, trying N
#                        times 10 ms apart (default 1000); false if never
#   now_ns               the wall clock in nanoseconds
say() { printf '[bench] %s\n' "$*" >&2; }
die() { printf '[bench] error: %s\n' "$*" >&2; exit 1; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
registered_for() { echo $(( (($1 & 0xFF) << 8) | ($1 >> 8) )); }
wait_port() {
  for _ in $(seq "${2:-1000}"); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.01
  done
  return 1
}
now_ns() { date +%s%N; }
