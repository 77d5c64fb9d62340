# Sourced by scripts that run trqlogd for a moment (demo.sh, the examples'
# test): a private services file and a free loopback port.
#
#   trq_start_service TRQLOGD WORKDIR [OPTION]...   starts it, sets TRQ_SERVICES
#                                                   and trq_service_pid
#   trq_stop_service                                SIGTERM; fails unless it exits 0
#
# The service's diagnostics go to WORKDIR/trqlogd.err.

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

trq_service_pid=

trq_start_service() {
  local daemon=$1 work=$2 attempt port entry low
  shift 2
  export TRQ_SERVICES=$work/services
  # The library connects to the services entry's port with its two bytes
  # exchanged; a few ports are tried in case one is taken.
  # Ports from the kernel's range for automatic ports: the test harness
  # holds the ports it restarts services on below that range.
  local low=32768
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  for attempt in 1 2 3 4 5; do
    port=$((low + (RANDOM % (65535 - low))))
    entry=$(trq_registered_port "$port")
    printf 'KTESvorlog %d/tcp\n' "$entry" >"$TRQ_SERVICES"
    "$daemon" --fallback-dir="$work/fallback" --state-dir="$work/state" --flush-interval=100 "$@" 2>"$work/trqlogd.err" &
    trq_service_pid=$!
    for _ in $(seq 1 100); do
      grep -q 'listening on' "$work/trqlogd.err" && return 0
      kill -0 "$trq_service_pid" 2>/dev/null || break
      sleep 0.05
    done
    kill "$trq_service_pid" 2>/dev/null || true
    wait "$trq_service_pid" 2>/dev/null || true
    trq_service_pid=
  done
  cat "$work/trqlogd.err" >&2
  return 1
}

trq_stop_service() {
  local status=0
  [ -n "$trq_service_pid" ] || return 0
  kill -TERM "$trq_service_pid" 2>/dev/null || true
  wait "$trq_service_pid" || status=$?
  trq_service_pid=
  return "$status"
}
