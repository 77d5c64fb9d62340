#!/usr/bin/env bash
# Installs the Debian packages that the builds need and this machine lacks,
# and says clearly which one failed.
#
#   scripts/install-deps.sh linux   # the native build only
#   scripts/install-deps.sh all     # also MinGW-w64 and Wine for the win32 build
set -uo pipefail
say() { printf '[deps] %s\n' "$*"; }
die() { printf '[deps] error: %s\n' "$*" >&2; exit 1; }

packages=(cmake ninja-build g++ pkg-config googletest libgtest-dev libbenchmark-dev libsqlite3-dev
          clang-14 libclang-rt-14-dev)  # clang: the reliability suite's fuzz targets
if [ "${1:-all}" = all ]; then
  packages+=(gcc-mingw-w64-i686-posix g++-mingw-w64-i686-posix wine wine32)
fi
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 && sudo="sudo" || die "not root and no sudo: install ${packages[*]} by hand"
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

say "installing: ${missing[*]}"
if [[ " ${missing[*]} " == *" wine32 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386 || die "could not add the i386 architecture (needed for wine32)"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q >/dev/null || die "apt-get update failed"
for p in "${missing[@]}"; do
  log=/tmp/trq-apt-$p.log
  $sudo apt-get install -y -q --no-install-recommends "$p" >"$log" 2>&1 \
    || { tail -n 20 "$log" >&2; die "installing package $p failed (log: $log)"; }
done
say "installed: ${missing[*]}"
