#!/usr/bin/env bash
# Installs the Debian packages that the named builds need and this machine
# lacks, and says clearly which one failed. Another package manager that is
# running (an unattended upgrade, say) is waited for, not failed on.
#
#   scripts/install-deps.sh demo                     # the demo: the linux build, no tests
#   scripts/install-deps.sh linux win32              # what these presets need to build and test
#   scripts/install-deps.sh all                      # every preset (what scripts/test.sh needs)
#
# Packages by need:
#   every build     cmake ninja-build g++ pkg-config libsqlite3-dev libbenchmark-dev
#   tests           googletest libgtest-dev (win32 compiles GoogleTest's source)
#   linux tests     clang-14 libclang-rt-14-dev: the reliability suite's fuzz targets
#                   (without clang the suite_fuzz test says so and is skipped)
#   linux builds    libgnutls28-dev: TLS of trqlogd's forwarding (the demo too)
#   linux tests     rsyslog rsyslog-relp rsyslog-gnutls gnutls-bin: the collector
#                   and certificates of the forwarding tests (skipped without them)
#   linux tests     python3-prometheus-client: the parser that reads trqlogd.prom
#                   (the test is skipped without it)
#   win32           gcc-mingw-w64-i686-posix g++-mingw-w64-i686-posix wine wine32 wixl (the MSI;
#                   its own package, not part of msitools) msitools (msiinfo, to look into it)
#                   (wine32 adds the i386 architecture) libgnutls30:i386 (Wine's SChannel,
#                   the TLS of trqlogd.exe's forwarding; Wine does not pull it in)
#   win32 tests     rsyslog rsyslog-relp rsyslog-gnutls gnutls-bin: the Linux collector
#                   that trqlogd.exe forwards to under Wine, its certificates (skipped without them)
set -uo pipefail
say() { printf '[deps] %s\n' "$*"; }
die() { printf '[deps] error: %s\n' "$*" >&2; exit 1; }

base=(cmake ninja-build g++ pkg-config libsqlite3-dev libbenchmark-dev)
tests=(googletest libgtest-dev)
fuzz=(clang-14 libclang-rt-14-dev)
forward=(libgnutls28-dev)
forward_tests=(rsyslog rsyslog-relp rsyslog-gnutls gnutls-bin)
prom_tests=(python3-prometheus-client)
win32=(gcc-mingw-w64-i686-posix g++-mingw-w64-i686-posix wine wine32 wixl msitools libgnutls30:i386)
win32_tests=(rsyslog rsyslog-relp rsyslog-gnutls gnutls-bin)

[ $# -gt 0 ] || set -- all
packages=("${base[@]}")
for need in "$@"; do
  case "$need" in
    demo) packages+=("${forward[@]}") ;;
    linux | linux-asan | linux-tsan) packages+=("${tests[@]}" "${fuzz[@]}" "${forward[@]}" "${forward_tests[@]}" "${prom_tests[@]}") ;;
    win32) packages+=("${tests[@]}" "${win32[@]}" "${win32_tests[@]}") ;;
    all) packages+=("${tests[@]}" "${fuzz[@]}" "${forward[@]}" "${forward_tests[@]}" "${prom_tests[@]}" "${win32[@]}") ;;
    *) die "unknown build '$need' (demo, linux, linux-asan, linux-tsan, win32 or all)" ;;
  esac
done

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 && sudo="sudo" || die "not root and no sudo: install ${packages[*]} by hand"
fi
missing=()
for p in $(printf '%s\n' "${packages[@]}" | awk '!seen[$0]++'); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

say "installing: ${missing[*]}"
if [[ " ${missing[*]} " == *" wine32 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386 || die "could not add the i386 architecture (needed for wine32)"
fi
export DEBIAN_FRONTEND=noninteractive
# Runs apt-get with its output in the log file $1; while another package
# manager holds one of apt's locks, waits for it (up to 10 minutes).
apt_run() {
  local log=$1 waited=0
  shift
  while :; do
    $sudo apt-get -q -o DPkg::Lock::Timeout=600 "$@" >"$log" 2>&1 && return 0
    grep -qE 'Could not get lock|Unable to lock|is held by process' "$log" || return 1
    [ $waited -lt 600 ] || return 1
    [ $waited -eq 0 ] && say "another package manager is running; waiting for it"
    sleep 10
    waited=$((waited + 10))
  done
}
apt_run /tmp/trq-apt-update.log update || { tail -n 20 /tmp/trq-apt-update.log >&2; die "apt-get update failed"; }
for p in "${missing[@]}"; do
  log=/tmp/trq-apt-$p.log
  apt_run "$log" install -y --no-install-recommends "$p" \
    || { tail -n 20 "$log" >&2; die "installing package $p failed (log: $log)"; }
done
say "installed: ${missing[*]}"
