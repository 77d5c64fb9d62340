#!/usr/bin/env bash
# Builds the fuzz targets with clang in a configuration of their own and
# runs each for a while: 5 s each in the short form, 60 s each with
# TRQ_SUITE_LONG=1. Prints FIGURE lines of runs, crashes and hangs.
# Exits 77 (the CTest entry's skip code) when clang is missing.
#
#   run_fuzz.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1
build=$2
cc=$(command -v clang-14 || command -v clang || true)
cxx=$(command -v clang++-14 || command -v clang++ || true)
if [ -z "$cc" ] || [ -z "$cxx" ]; then
  echo "clang is missing (Debian: clang-14 libclang-rt-14-dev, which scripts/install-deps.sh installs): fuzzing skipped"
  exit 77
fi
seconds=5
case "${TRQ_SUITE_LONG:-0}" in 0|"") ;; *) seconds=60 ;; esac
mkdir -p "$build"
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" >"$build/build.log" 2>&1 || { tail -n 40 "$build/build.log"; exit 1; }
status=0
for target in fuzz_time_stamp fuzz_file_name fuzz_log_file; do
  corpus="$build/corpus-$target"
  mkdir -p "$corpus"
  log="$build/$target.log"
  # -timeout: an input that takes longer than 10 s counts as a hang.
  "$build/$target" "$corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/$target-" >"$log" 2>&1
  rc=$?
  runs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$' || echo 0)
  crashes=0
  hangs=0
  if [ $rc -ne 0 ]; then
    if grep -q 'ERROR: libFuzzer: timeout' "$log"; then hangs=1; else crashes=1; fi
    tail -n 40 "$log"
    status=1
  fi
  echo "FIGURE ${target}_runs $runs inputs"
  echo "FIGURE ${target}_seconds $seconds s"
  echo "FIGURE ${target}_crashes $crashes crashes"
  echo "FIGURE ${target}_hangs $hangs hangs"
done
exit $status
