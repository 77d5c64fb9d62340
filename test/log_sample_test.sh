#!/usr/bin/env bash
# trq_log_sample when logging cannot start: a missing services entry is
# named as such, with the file looked in and the line to add; an entry that
# is there with nobody listening asks whether trqlogd runs.
#   log_sample_test.sh TRQ_LOG_SAMPLE
set -uo pipefail
sample=$1
source "$(dirname "$0")/../scripts/lib.sh"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0
expect() {  # name, what the output must hold, what it must not, output
  if [[ "$4" != *"$2"* ]]; then
    echo "FAIL $1: no \"$2\" in: $4"
    failures=$((failures + 1))
  elif [ -n "$3" ] && [[ "$4" == *"$3"* ]]; then
    echo "FAIL $1: \"$3\" in: $4"
    failures=$((failures + 1))
  else
    echo "ok $1"
  fi
}

# No entry: the file that TRQ_SERVICES names holds other services only.
printf '# test services\nother 5001/tcp\nKTESvorlog 5000/udp\n' > "$dir/services"
out=$(TRQ_SERVICES="$dir/services" "$sample" PUMP 2>&1); status=$?
expect missing-status "2" "" "$status"
expect missing "the services entry KTESvorlog/tcp is missing: it is not in $dir/services (TRQ_SERVICES) nor in /etc/services" \
  "trqlogd running" "$out"
expect missing-remedy "add the line 'KTESvorlog 5000/tcp' to $dir/services" "" "$out"

# The entry, and nothing listening at its port: one from the kernel's range
# for automatic ports, where no service is set up to listen.
low=32768
read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
port=$((low + RANDOM % (65535 - low)))
entry=$(trq_registered_port "$port")
printf 'KTESvorlog %d/tcp\n' "$entry" > "$dir/services"
out=$(TRQ_SERVICES="$dir/services" "$sample" PUMP 2>&1); status=$?
expect nobody-status "2" "" "$status"
expect nobody "is trqlogd running? Nothing accepted the connection at 127.0.0.1:$port (services entry KTESvorlog $entry/tcp)" \
  "is missing" "$out"

[ "$failures" -eq 0 ]
