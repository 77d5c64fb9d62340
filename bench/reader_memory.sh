#!/usr/bin/env bash
# Resident memory of the log reader per GiB of log, from trq_read_bench: a
# single file mapped whole (the view and its index), and a walk through a
# log of 30 day files, which holds one file at a time. Then trqlog's peak
# resident set for a log of one record of LINE_MIB MiB (default 256) in
# each output form, with the default cut and whole (--max-line=0), beside
# the file's size (GNU time's maximum resident set size; skipped without
# /usr/bin/time). TRQLOG=path/to/trqlog measures another build.
#
#   bench/reader_memory.sh [size of the single file in MiB, default 1024]
#   LINE_MIB=1024 bench/reader_memory.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bench="${TRQ_READ_BENCH:-$here/build/linux/bin/trq_read_bench}"
trqlog="${TRQLOG:-$here/build/linux/bin/trqlog}"
[ "${1:-}" = "--help" ] && { sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0; }
[ -x "$bench" ] || { echo "reader_memory.sh: $bench not found; build the linux preset first" >&2; exit 1; }
"$bench" "${1:-1024}" | grep -E 'Mapping and indexing|Cursor over|resident'

[ -x "$trqlog" ] || { echo "reader_memory.sh: $trqlog not found; build the linux preset first" >&2; exit 1; }
if [ ! -x /usr/bin/time ]; then
  echo "reader_memory.sh: /usr/bin/time (GNU time) is missing: no trqlog figures" >&2
  exit 0
fi
line_mib=${LINE_MIB:-256}
work=$(mktemp -d "${TMPDIR:-/tmp}/trqlog-memory-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/log"
{ printf '2018/04/13 00:01:00 +00:00,EVENT,0x1,'; head -c $((line_mib * 1048576)) /dev/zero | tr '\0' x
  printf ',/bin/app:7:main:1,""\r\n'; } > "$work/log/G1-20180413.log"
size_mib=$(( $(wc -c < "$work/log/G1-20180413.log") / 1048576 ))
printf 'trqlog, one record of %s MiB (file %s MiB): peak resident set\n' "$line_mib" "$size_mib"
printf '%-8s %-16s %12s %10s\n' form cut 'peak MiB' 'x file'
for form in text raw json csv; do
  case $form in raw) args=(--raw) ;; *) args=(--output "$form") ;; esac
  for cut in default 0; do
    extra=()
    [ "$cut" = 0 ] && extra=(--max-line=0)
    /usr/bin/time -f %M -o "$work/rss" "$trqlog" --dir "$work/log" "${args[@]}" "${extra[@]}" G > /dev/null
    kib=$(tail -n 1 "$work/rss")
    printf '%-8s %-16s %12s %10s\n' "$form" "$([ "$cut" = 0 ] && echo whole || echo '1 MiB shown')" \
      $((kib / 1024)) "$(awk -v k="$kib" -v s="$size_mib" 'BEGIN { printf "%.2f", k / 1024 / s }')"
  done
done
