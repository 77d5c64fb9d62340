#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks, builds the linux, linux-asan,
# linux-tsan and win32 presets and runs all their tests. Exits non-zero when
# anything fails.
#
#   scripts/test.sh                 # all four builds
#   TRQ_PRESETS="linux win32" scripts/test.sh
#   TRQ_CTEST_ARGS="-L suite" scripts/test.sh   # extra arguments for ctest
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
presets=${TRQ_PRESETS:-"linux linux-asan linux-tsan win32"}

say() { printf '[test] %s\n' "$*"; }
# Starts a step; the step before it is reported with the seconds it took.
step_name=""
step_start=$SECONDS
step() {
  [ -z "$step_name" ] || say "$step_name took $((SECONDS - step_start)) s"
  step_name=$*
  step_start=$SECONDS
  [ "$*" = "" ] || say "$*"
}
die() { printf '[test] error: %s\n' "$*" >&2; exit 1; }

# ---- Packages ------------------------------------------------------------------
step "== packages"
# shellcheck disable=SC2086
bash "$root/scripts/install-deps.sh" $presets || exit 1

# ---- Wine -----------------------------------------------------------------------
export WINEDEBUG=-all
export WINEPREFIX="$root/build/wineprefix"
wine_started=0
start_wine() {
  mkdir -p "$WINEPREFIX"
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    say "creating the Wine prefix"
    wineboot -i >/dev/null 2>&1 || die "wineboot failed"
    # Let the session that made the prefix end before one is kept for the
    # tests: its service manager is still settling the new registry, and
    # services created meanwhile are lost or created twice.
    timeout 300 wineserver -w 2>/dev/null || true
  fi
  wineserver -p 2>/dev/null  # keep one server for all test programs
  # Start Wine's own services now, detached from any output: started by the
  # first test program instead, they inherit CTest's output pipe and CTest
  # waits for them for ever.
  wineboot </dev/null >/dev/null 2>&1 || true
  wine_started=1
}
trap 'if [ $wine_started -eq 1 ]; then wineserver -k 2>/dev/null; fi' EXIT

# ---- Build and test -----------------------------------------------------------------
jobs=$(nproc 2>/dev/null || echo 2)
total_passed=0
total_skipped=0
total_failed=0
failed_presets=()
for preset in $presets; do
  step "== $preset: configure"
  mkdir -p "$root/build"
  cmake --preset "$preset" >"$root/build/$preset-configure.log" 2>&1 \
    || { cat "$root/build/$preset-configure.log" >&2; die "configuring $preset failed"; }
  step "== $preset: build"
  cmake --build --preset "$preset" -j "$jobs" || { failed_presets+=("$preset (build)"); continue; }
  [ "$preset" = win32 ] && start_wine
  step "== $preset: test"
  log="$root/build/$preset-ctest.log"
  # shellcheck disable=SC2086
  ctest --preset "$preset" -j "$jobs" ${TRQ_CTEST_ARGS:-} 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  summary=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -n "$summary" ]; then
    failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")
    all=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$summary")
    # CTest counts a skipped test among the passed ones; these counts do not.
    skipped=$(grep -c -- '\*\*\*Skipped' "$log" || true)
    total_passed=$((total_passed + all - failed - skipped))
    total_skipped=$((total_skipped + skipped))
    total_failed=$((total_failed + failed))
  fi
  [ "$rc" -eq 0 ] || failed_presets+=("$preset")
done

step ""
echo
if [ ${#failed_presets[@]} -gt 0 ]; then
  say "FAILED: ${failed_presets[*]}"
  echo "$total_passed passed, $total_skipped skipped, $total_failed failed (single tests, in every build)"
  exit 1
fi
say "all builds passed: $presets"
echo "$total_passed passed, $total_skipped skipped, $total_failed failed (single tests, in every build)"
exit 0
