#!/usr/bin/env bash
# Records per second that trqlog prints: trqlog on Linux and trqlog.exe
# under Wine (when the win32 build has it) read the same log and write its
# records to a file and to a pipe, beside cat of the log's bytes to the
# same places. Text and json output; best of RUNS runs.
#
#   bench/trqlog_output.sh                  # 200,000 records
#   RECORDS=1000000 RUNS=5 bench/trqlog_output.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
linux_bin="$root/build/linux/bin"
win_bin="$root/build/win32/bin"
records=${RECORDS:-200000}
runs=${RUNS:-3}
export WINEDEBUG=-all WINEPREFIX=${WINEPREFIX:-$root/build/wineprefix}

. "$root/bench/lib.sh"

if [ ! -x "$linux_bin/trqlog" ]; then
  say "building the linux preset"
  cmake --preset linux >/dev/null && cmake --build --preset linux --target trqlog >/dev/null
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/trqlog-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/log"
awk -v n="$records" 'BEGIN { for (i = 0; i < n; ++i)
  printf "2018/04/10 00:00:%02d +00:00,EVENT,0x00000001,record %d of the log,C:\\Prod\\app.exe:7:main:17,\"\"\r\n", i % 60, i }' \
  > "$work/log/B1-20180410.log"

# Records per second of the best of $runs runs of "$@" to a file or a pipe.
rate() {
  local to=$1 best=0 start end r
  shift
  for _ in $(seq "$runs"); do
    start=$(now_ns)
    if [ "$to" = file ]; then "$@" > "$work/out"; else "$@" | cat > /dev/null; fi
    end=$(now_ns)
    r=$(( records * 1000000000 / (end - start) ))
    [ "$r" -gt "$best" ] && best=$r
  done
  echo "$best"
}

programs=("trqlog:$linux_bin/trqlog")
if [ -f "$win_bin/trqlog.exe" ] && command -v wine >/dev/null 2>&1; then
  [ -d "$WINEPREFIX" ] || wineboot -i >/dev/null 2>&1 || die "wineboot failed"
  programs+=("trqlog.exe (Wine):wine $win_bin/trqlog.exe")
else
  say "no trqlog.exe (cmake --preset win32 && cmake --build --preset win32 --target trqlog): Linux only"
fi
say "$records records ($(( $(wc -c < "$work/log/B1-20180410.log") / 1048576 )) MiB), best of $runs runs"
printf '%-20s %-6s %-5s %16s\n' program output to records/s
for to in file pipe; do
  printf '%-20s %-6s %-5s %16s\n' "cat" bytes "$to" "$(rate "$to" cat "$work/log/B1-20180410.log")"
  for p in "${programs[@]}"; do
    name=${p%%:*} command=${p#*:}
    for output in text json; do
      # shellcheck disable=SC2086
      printf '%-20s %-6s %-5s %16s\n' "$name" "$output" "$to" \
        "$(rate "$to" $command --dir "$work/log" --output "$output" B)"
    done
  done
done
