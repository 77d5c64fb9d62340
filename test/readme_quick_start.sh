#!/usr/bin/env bash
# Runs the README's "Quick start by hand" block as it stands, from the top of
# the tree, with one change: the services entry names a free port instead of
# 5000, so that the run cannot meet a port in use. Passes when trqlog shows
# the sample's lines of every kind. Then runs the configuration example of
# docs/configuration.md as it stands, in a store of its own, and
# checks that trqlog and trqlogd take the product it configures, and say so.
#   readme_quick_start.sh SOURCE_DIR BIN_DIR
set -euo pipefail
source_dir=$1
bin_dir=$2
source "$(dirname "$0")/doc_blocks.sh"
block=$(doc_block "$source_dir/README.md" quick-start '## ')
source "$source_dir/scripts/lib.sh"
[ -n "$block" ] || { echo "no quick-start block in the README" >&2; exit 1; }
# A port below the kernel's range for automatic ports, which the other
# tests' client connections take from; another test may still hold the one
# picked, so a run whose service cannot listen is tried again on another.
low=32768
read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
# The block waits for the service's "listening on"; a service that ended
# instead ends the wait (status 3) rather than leaving it to the timeout.
wait_line='until grep -qs '"'"'listening on'"'"' trqlogd.err; do sleep 0.1; done'
[[ $block == *"$wait_line"* ]] || { echo "the quick-start block no longer waits for 'listening on'" >&2; exit 1; }
block=${block/"$wait_line"/"until grep -qs 'listening on' trqlogd.err; do kill -0 %1 2>/dev/null || { cat trqlogd.err >&2; exit 3; }; sleep 0.1; done"}
block=${block//\$PWD\/build\/linux\/bin/$bin_dir}
cd "$source_dir"
for attempt in 1 2 3; do
  port=$((10000 + RANDOM % (low - 10000)))
  # The entry's two bytes are exchanged on the way: write the entry of that port.
  entry=$(trq_registered_port "$port")
  status=0
  out=$(timeout 60 bash -euo pipefail -c "${block/KTESvorlog 5000\/tcp/KTESvorlog $entry\/tcp}") || status=$?
  [ "$status" -eq 3 ] || break
  echo "port $port: the service could not listen (attempt $attempt), trying another" >&2
done
[ "$status" -eq 0 ] || { echo "the quick-start block failed with status $status" >&2; exit 1; }
printf '%s\n' "$out"
for kind in EVENT BDATA DEBUG HISTORY ERROR; do
  printf '%s\n' "$out" | grep -q ",$kind," || { echo "no $kind line in trqlog's output" >&2; exit 1; }
done

# The configuration example: trqlog and trqlogd read the product it names,
# whose COMMON key holds TOP.
config=$(doc_block "$source_dir/docs/configuration.md" configuration 'Exit status')
[ -n "$config" ] || { echo "no configuration block in docs/configuration.md" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export PATH=$bin_dir:$PATH TRQ_REGISTRY=$work/registry.db TRQ_SERVICES=$work/services
: > services
bash -euo pipefail -c "$config" > config.out
product_line='product TESVOR (the value Product_Name of HKLM\Software\KESTRAND\QuorinProductInfo)'
status=0
trqlog ALM 2> trqlog.err || status=$?
[ "$status" -eq 2 ] || { echo "trqlog ALM: exit $status, expected 2 (no files)" >&2; exit 1; }
[ "$(sed -n 1p trqlog.err)" = "trqlog: $product_line" ] || { echo "trqlog's first line:" >&2; cat trqlog.err >&2; exit 1; }
grep -qF 'log ALM has no files in /opt/tesvor/LOGS/ALM' trqlog.err || { cat trqlog.err >&2; exit 1; }
# Without a services entry the service stops after its first line.
timeout 10 trqlogd --fallback-dir="$work/fallback" 2> trqlogd.err || true
[ "$(sed -n 1p trqlogd.err)" = "trqlogd: $product_line" ] || { echo "trqlogd's first line:" >&2; cat trqlogd.err >&2; exit 1; }
echo "configuration example: trqlog and trqlogd read product TESVOR"
