#!/usr/bin/env bash
# Lines per second into the log files: trqlogd.exe under Wine beside the
# Linux trqlogd, in one run on this machine. Both receive the same records
# over loopback TCP from 1 and from 8 native writer processes
# (trq_line_writer, one send per line, as the library sends them), so the
# figures differ only by the service and what Wine adds to it. A run counts
# only when every line arrived exactly once.
#
#   bench/logd_wine.sh            # builds what it needs of linux and win32
#   LINES=400000 RUNS=5 bench/logd_wine.sh
#
# LINES is the total per measurement (split among the writers); RUNS the
# runs per measurement, of which the best is shown. Wine runs in the
# prefix build/wineprefix (WINEPREFIX to choose another); the services
# entry the script puts into the prefix's services file is taken out again
# at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
linux_bin="$root/build/linux/bin"
win_bin="$root/build/win32/bin"
lines_total=${LINES:-200000}
runs=${RUNS:-3}
export WINEDEBUG=-all WINEPREFIX=${WINEPREFIX:-$root/build/wineprefix}

. "$root/bench/lib.sh"

command -v wine >/dev/null 2>&1 || die "wine is not installed (scripts/install-deps.sh win32)"
if [ ! -x "$linux_bin/trqlogd" ] || [ ! -x "$linux_bin/trq_line_writer" ]; then
  say "building the linux preset"
  cmake --preset linux >/dev/null && cmake --build --preset linux --target trqlogd trq_line_writer >/dev/null
fi
if [ ! -f "$win_bin/trqlogd.exe" ]; then
  say "building the win32 preset"
  cmake --preset win32 >/dev/null && cmake --build --preset win32 --target trqlogd >/dev/null
fi
if [ ! -d "$WINEPREFIX" ]; then
  say "making the Wine prefix $WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || die "wineboot failed"
fi

services="$WINEPREFIX/drive_c/windows/system32/drivers/etc/services"
[ -f "$services" ] || die "no services file in the Wine prefix: $services"
work=$(mktemp -d "${TMPDIR:-/tmp}/trqlogd-wine-bench-XXXXXX")
cp "$services" "$work/services.saved"
pids=()
cleanup() {
  for p in "${pids[@]:-}"; do [ -n "$p" ] && kill -9 "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  cp "$work/services.saved" "$services"
  rm -rf "$work"
}
trap cleanup EXIT

# The 32-bit registry view, which the 32-bit service reads.
reg32="$WINEPREFIX/drive_c/windows/syswow64/reg.exe"
[ -f "$reg32" ] || reg32=reg

writer_services="$work/writer.services"
echo 'KTESvorlog 5000/tcp' >"$writer_services"
# Bytes of one stored record: trq_line_writer's line and CR LF.
line_bytes=119

# Sends the lines from $2 writers to port $1 and waits until the files
# matching $3 hold them all; prints lines per second.
measure() {
  local port=$1 writers=$2 pattern=$3
  local per=$((lines_total / writers)) wpids=() start end size
  local expected=$(( per * writers * line_bytes ))
  start=$(now_ns)
  for w in $(seq 0 $((writers - 1))); do
    # The writer makes its line with the library once, which needs a
    # services entry of its own (the line goes to $port whatever it says).
    TRQ_SERVICES="$writer_services" TRQ_REGISTRY="$work/writer-registry.db" \
      "$linux_bin/trq_line_writer" record "$port" "$w" "$per" &
    wpids+=($!)
  done
  for p in "${wpids[@]}"; do wait "$p" || die "a writer failed"; done
  local deadline=$(( $(date +%s) + 300 ))
  while :; do
    # shellcheck disable=SC2086
    size=$(cat $pattern 2>/dev/null | wc -c)
    [ "$size" -ge "$expected" ] && break
    [ "$(date +%s)" -gt "$deadline" ] && die "only $size of $expected bytes arrived"
    sleep 0.002
  done
  end=$(now_ns)
  # shellcheck disable=SC2086
  local distinct; distinct=$(cat $pattern | tr -d '\r' | sort -u | wc -l)
  [ "$distinct" -eq $(( per * writers )) ] || die "$distinct distinct lines, $(( per * writers )) sent"
  echo $(( per * writers * 1000000000 / (end - start) ))
}

run_linux() {
  local writers=$1 dir="$work/linux-$1-$2"
  start_bench_trqlogd "$linux_bin/trq_line_writer" "$dir" \
    "$linux_bin/trqlogd" --fallback-dir="$dir/fallback" --state-dir="$dir/state" --max-file-size=4G
  local rate; rate=$(measure "$trqlogd_port" "$writers" "$dir/prod/LOG/BENCH/BENCH*.log")
  kill -TERM "$trqlogd_pid"; wait "$trqlogd_pid" || die "trqlogd did not exit 0"
  rm -rf "$dir"
  echo "$rate"
}

run_wine() {
  local writers=$1 dir="$work/wine-$1-$2"
  mkdir -p "$dir/prod"
  local port; port=$(free_port)
  { grep -v '^KTESvorlog[[:space:]]' "$work/services.saved" || true
    echo "KTESvorlog $(registered_for "$port")/tcp"; } >"$services"
  wine "$reg32" add 'HKLM\Software\KESTRAND\TESVOR\COMMON' /v TOP /d "Z:${dir//\//\\}\\prod" /f >/dev/null 2>&1 \
    || die "cannot set TOP in the Wine registry"
  wine "$win_bin/trqlogd.exe" --fallback-dir="Z:${dir//\//\\}\\fallback" --state-dir="Z:${dir//\//\\}\\state" --max-file-size=4G \
    </dev/null >/dev/null 2>"$dir/trqlogd.err" &
  local pid=$!
  pids+=("$pid")
  wait_port "$port" 3000 || die "trqlogd.exe did not start: $(cat "$dir/trqlogd.err")"
  local rate; rate=$(measure "$port" "$writers" "$dir/prod/LOG/BENCH/BENCH*.log")
  # Every line is in its file: the service's end is no part of the figure.
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$dir"
  echo "$rate"
}

best() { sort -n | tail -n 1; }

say "$lines_total lines per measurement, best of $runs runs, Linux and Wine runs taking turns"
printf '%-10s %8s %16s %20s %8s\n' writers lines trqlogd 'trqlogd.exe (Wine)' ratio
for writers in 1 8; do
  linux=() wine=()
  for r in $(seq "$runs"); do
    linux+=("$(run_linux "$writers" "$r")")
    wine+=("$(run_wine "$writers" "$r")")
  done
  l=$(printf '%s\n' "${linux[@]}" | best)
  w=$(printf '%s\n' "${wine[@]}" | best)
  ratio=$(awk -v a="$w" -v b="$l" 'BEGIN { printf "%.2f", a / b }')
  printf '%-10s %8s %14s/s %18s/s %7sx\n' "$writers" "$lines_total" "$l" "$w" "$ratio"
done
