#!/usr/bin/env bash
# Runs the README's "Quick start by hand" block as it stands, from the top of
# the tree, with one change: the services entry names a free port instead of
# 5000, so that the run cannot meet a port in use. Passes when trqlog shows
# the sample's lines of every kind.
#   readme_quick_start.sh SOURCE_DIR BIN_DIR
set -euo pipefail
source_dir=$1
bin_dir=$2
block=$(sed -n '/<!-- quick-start/,/^## /p' "$source_dir/README.md" | sed -n 's/^    //p')
[ -n "$block" ] || { echo "no quick-start block in the README" >&2; exit 1; }
# A port from the kernel's range for automatic ports: the test harness holds
# the ports it restarts services on below that range.
low=32768
read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
port=$((low + RANDOM % (65535 - low)))
# The entry's two bytes are exchanged on the way: write the entry of that port.
entry=$(( ((port & 0xFF) << 8) | (port >> 8) ))
block=${block/KTESvorlog 5000\/tcp/KTESvorlog $entry\/tcp}
block=${block//\$PWD\/build\/linux\/bin/$bin_dir}
cd "$source_dir"
out=$(timeout 60 bash -euo pipefail -c "$block")
printf '%s\n' "$out"
for kind in EVENT BDATA DEBUG HISTORY ERROR; do
  printf '%s\n' "$out" | grep -q ",$kind," || { echo "no $kind line in trqlog's output" >&2; exit 1; }
done
