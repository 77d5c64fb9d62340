#!/usr/bin/env bash
# Builds the named fuzz targets with clang in a configuration of their own
# (the main build's source lists and warnings, as errors) and runs them side
# by side for a while: 60 s each in the short form, 600 s each with
# TRQ_SUITE_LONG=1. Prints FIGURE lines of runs, crashes and hangs.
# Exits 77 (the CTest entry's skip code) when clang is missing.
#
#   run_fuzz.sh SOURCE_DIR BUILD_DIR [TARGET...]
#
# Without TARGET, every fuzz_*.cpp of SOURCE_DIR is one. A target with a
# <target>_seeds.cpp beside it gets the starting corpus that program writes.
set -uo pipefail
if [ $# -lt 2 ]; then
  echo "usage: run_fuzz.sh SOURCE_DIR BUILD_DIR [TARGET...]" >&2
  exit 2
fi
src=$1
build=$2
shift 2
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for file in "$src"/fuzz_*.cpp; do
    name=$(basename "$file" .cpp)
    case "$name" in *_seeds) continue ;; esac
    targets+=("$name")
  done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "run_fuzz.sh: no fuzz targets in $src" >&2
  exit 2
fi
cc=$(command -v clang-14 || command -v clang || true)
cxx=$(command -v clang++-14 || command -v clang++ || true)
if [ -z "$cc" ] || [ -z "$cxx" ]; then
  echo "clang is missing (Debian: clang-14 libclang-rt-14-dev, which scripts/install-deps.sh installs): fuzzing skipped"
  exit 77
fi
seconds=60
case "${TRQ_SUITE_LONG:-0}" in 0|"") ;; *) seconds=600 ;; esac
mkdir -p "$build"
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRQ_WARNINGS_AS_ERRORS=ON >"$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
programs=()
for target in "${targets[@]}"; do
  programs+=("$target")
  [ -f "$src/${target}_seeds.cpp" ] && programs+=("${target}_seeds")
done
cmake --build "$build" --target "${programs[@]}" >"$build/build.log" 2>&1 || { tail -n 40 "$build/build.log"; exit 1; }
status=0
# One fuzzer per target, all at once (the CTest entry reserves a processor
# for each).
declare -A pids
for target in "${targets[@]}"; do
  corpus="$build/corpus-$target"
  mkdir -p "$corpus"
  if [ -x "$build/${target}_seeds" ]; then
    "$build/${target}_seeds" "$corpus" || { echo "${target}_seeds failed"; status=1; }
  fi
  # -timeout: an input that takes longer than 10 s counts as a hang.
  "$build/$target" "$corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/$target-" >"$build/$target.log" 2>&1 &
  pids[$target]=$!
done
for target in "${targets[@]}"; do
  log="$build/$target.log"
  wait "${pids[$target]}"
  rc=$?
  runs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$' || echo 0)
  crashes=0
  hangs=0
  if [ $rc -ne 0 ]; then
    if grep -q 'ERROR: libFuzzer: timeout' "$log"; then hangs=1; else crashes=1; fi
    echo "$target failed:"
    tail -n 40 "$log"
    status=1
  fi
  echo "FIGURE ${target}_runs $runs inputs"
  echo "FIGURE ${target}_seconds $seconds s"
  echo "FIGURE ${target}_crashes $crashes crashes"
  echo "FIGURE ${target}_hangs $hangs hangs"
done
exit $status
