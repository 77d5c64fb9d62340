#!/usr/bin/env bash
# Resident memory of the log reader per GiB of log, from trq_read_bench: a
# single file mapped whole (the view and its index), and a walk through a
# log of 30 day files, which holds one file at a time.
#
#   bench/reader_memory.sh [size of the single file in MiB, default 1024]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bench="${TRQ_READ_BENCH:-$here/build/linux/bin/trq_read_bench}"
[ -x "$bench" ] || { echo "reader_memory.sh: $bench not found; build the linux preset first" >&2; exit 1; }
[ "${1:-}" = "--help" ] && { sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'; exit 0; }
"$bench" "${1:-1024}" | grep -E 'Mapping and indexing|Cursor over|resident'
