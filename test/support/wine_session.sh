# Sourced by the tests under Wine, after they set $work (their temporary
# directory): what every one of them needs to run Windows programs.
#   w PROGRAM ARG...   runs it under Wine, prints its output (CRs taken out)
#                      and returns its exit status. The output goes through
#                      $work/out: Wine's lasting processes (services.exe)
#                      would hold a pipe open for ever.
#   winpath PATH       the Windows form of a Linux path
#   wine_services      the prefix's services file
#   free_port          a free loopback port and its services-file number
#                      (the two bytes exchanged), as "PORT REGISTERED"
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
export WINEDEBUG=-all
: "${WINEPREFIX:=$HOME/.wine}"
out="$work/out"
w() { wine "$@" </dev/null >"$out" 2>&1; local rc=$?; tr -d '\r' <"$out"; return $rc; }
winpath() { winepath -w "$1" 2>/dev/null; }
wine_services="$WINEPREFIX/drive_c/windows/system32/drivers/etc/services"
free_port() {
  local port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  echo "$port $(trq_registered_port "$port")"
}
