#!/usr/bin/env bash
# The Windows forwarding test: a private rsyslog on Linux receives over RELP
# (imrelp), over TLS (imtcp with the gtls driver, certificates of an
# authority made here with certtool) and over RELP in TLS (imrelp with tls
# on, which requires our client certificate), all on loopback, while the test
# program under Wine runs trqlogd.exe with --forward and its writer
# processes. For each input NAME of the table below the program learns the
# port and the file that rsyslog writes from TRQ_TEST_NAME_PORT and
# TRQ_TEST_NAME_FILE; the authority's certificate from TRQ_TEST_CA, another
# authority's from TRQ_TEST_OTHER_CA, the client certificate from
# TRQ_TEST_CLIENT_CERT with its key in TRQ_TEST_CLIENT_KEY (PKCS #1) and
# TRQ_TEST_CLIENT_PKCS8_KEY, and a key that is not its own in
# TRQ_TEST_SERVER_KEY. Paths are Windows paths through Wine's Z: drive.
# Then the same
# forwarding from trqlogd.exe run by the service control manager: installed
# with --forward, started by sc, one writer's lines arrive, sc stop ends it.
#
# Beside it, TLS_STREAM_EXE tests the TLS stream alone against gnutls-serv's
# echo with TLS 1.2, 1.2 and 1.3, and 1.1 only (TRQ_TEST_ECHO_*_PORT).
#
#   forward_wine_test.sh WINE TEST_EXE TRQLOGD_EXE WRITER_EXE TLS_STREAM_EXE
# Exits 77 (skipped) when rsyslogd, its RELP or TLS module or certtool is
# not installed.
set -uo pipefail
wine=$1 test_exe=$2 trqlogd=$3 writer=$4 tls_stream_exe=$5
rsyslogd=/usr/sbin/rsyslogd
modules=/usr/lib/x86_64-linux-gnu/rsyslog
[ -x "$rsyslogd" ] && [ -r "$modules/imrelp.so" ] && [ -r "$modules/lmnsd_gtls.so" ] && command -v certtool >/dev/null &&
  command -v gnutls-serv >/dev/null ||
  { echo "forward test: rsyslogd with imrelp and gtls, or certtool and gnutls-serv, is not installed; skipped" >&2; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/trqlogd-fwdwine-XXXXXX")
source "$(dirname "$0")/../../../test/support/wine_session.sh"
fail() { echo "forward test: $*" >&2; exit 1; }
services=$wine_services
cp -p "$services" "$work/services.saved"
pid= refusing_pid= echo_pids=() installed=
cleanup() {
  if [ -n "$installed" ]; then
    w sc stop trqlogd >/dev/null 2>&1
    w "$trqlogd" --uninstall >/dev/null 2>&1
    cp -p "$work/services.saved" "$services"
    w reg delete 'HKLM\Software\KESTRAND\TESVOR\COMMON' /f >/dev/null 2>&1
  fi
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid"
  [ -n "$refusing_pid" ] && kill -TERM "$refusing_pid" 2>/dev/null && wait "$refusing_pid"
  for p in "${echo_pids[@]}"; do kill -TERM "$p" 2>/dev/null && wait "$p"; done
  rm -rf "$work"
}
trap cleanup EXIT

# Two authorities: ca signs every certificate here, other signs none.
authority() {  # DIR: DIR/ca.pem, DIR/ca.key
  mkdir -p "$1"
  printf 'cn = "forward test CA"\nca\ncert_signing_key\nexpiration_days = 2\n' >"$1/ca.tmpl"
  certtool --generate-privkey --outfile "$1/ca.key" >/dev/null 2>&1 &&
    certtool --generate-self-signed --load-privkey "$1/ca.key" --template "$1/ca.tmpl" --outfile "$1/ca.pem" >/dev/null 2>&1
}
# certificate NAME TEMPLATE-LINES: NAME.pem (signed by ca) for the key NAME.key.
certificate() {
  printf '%s\n' "${@:2}" >"$work/$1.tmpl"
  certtool --generate-privkey --outfile "$work/$1.key" >/dev/null 2>&1 &&
    certtool --generate-certificate --load-privkey "$work/$1.key" --load-ca-certificate "$work/ca/ca.pem" \
      --load-ca-privkey "$work/ca/ca.key" --template "$work/$1.tmpl" --outfile "$work/$1.pem" >/dev/null 2>&1 ||
    fail "certtool could not make the certificate $1"
}
authority "$work/ca" && authority "$work/other" || fail "certtool could not make the authorities"
server=(tls_www_server signing_key encryption_key)
# The collector's certificates: for the name localhost (and no address);
# the same name, expired; a name of no host here and the address 127.0.0.1.
certificate server 'cn = "localhost"' 'dns_name = "localhost"' "${server[@]}" 'expiration_days = 2'
certificate expired 'cn = "localhost"' 'dns_name = "localhost"' "${server[@]}" \
  'activation_date = "2020-01-01 00:00:00"' 'expiration_date = "2020-02-01 00:00:00"'
certificate address 'cn = "collector.invalid"' 'dns_name = "collector.invalid"' 'ip_address = "127.0.0.1"' \
  "${server[@]}" 'expiration_days = 2'
# A client certificate; its key as certtool writes it (PKCS #1) and as
# unencrypted PKCS #8.
certificate client 'cn = "forward test client"' tls_www_client signing_key 'expiration_days = 2'
certtool --to-p8 --load-privkey "$work/client.key" --password '' --outfile "$work/client.p8.key" >/dev/null 2>&1 </dev/null
grep -q 'BEGIN PRIVATE KEY' "$work/client.p8.key" || fail "certtool wrote no unencrypted PKCS #8 key"

# The inputs: name, then its TLS certificate and client authentication.
inputs=(
  "relp"
  "tls server anon"
  "client_pkcs1 server x509/certvalid"
  "client_pkcs8 server x509/certvalid"
  "expired expired anon"
  "address address anon"
  "relp_tls server name"
)
free_tcp_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
mkdir "$work/work"
cat >"$work/rsyslog.conf" <<CONF
global(workDirectory="$work/work" maxMessageSize="64k" defaultNetstreamDriverCAFile="$work/ca/ca.pem"
       defaultNetstreamDriverCertFile="$work/server.pem" defaultNetstreamDriverKeyFile="$work/server.key")
module(load="imrelp")
module(load="imtcp")
template(name="raw" type="string" string="%rawmsg%\n")
CONF
ports=()
windows() { echo "Z:${1//\//\\}"; }
for line in "${inputs[@]}"; do
  read -r name cert auth <<<"$line"
  port=$(free_tcp_port)
  ports+=("$port")
  : >"$work/$name.log"
  echo "ruleset(name=\"$name\") { action(type=\"omfile\" file=\"$work/$name.log\" template=\"raw\") }" >>"$work/rsyslog.conf"
  if [ "$name" = relp ]; then
    echo "input(type=\"imrelp\" address=\"127.0.0.1\" port=\"$port\" ruleset=\"$name\")" >>"$work/rsyslog.conf"
  elif [ "$name" = relp_tls ]; then
    echo "input(type=\"imrelp\" address=\"127.0.0.1\" port=\"$port\" ruleset=\"$name\" tls=\"on\"" \
      "tls.caCert=\"$work/ca/ca.pem\" tls.myCert=\"$work/$cert.pem\" tls.myPrivKey=\"$work/$cert.key\"" \
      "tls.authMode=\"$auth\" tls.permittedPeer=[\"forward test client\"])" >>"$work/rsyslog.conf"
  else
    echo "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"$port\" ruleset=\"$name\" streamDriver.name=\"gtls\"" \
      "streamDriver.mode=\"1\" streamDriver.authMode=\"$auth\" streamDriver.certFile=\"$work/$cert.pem\"" \
      "streamDriver.keyFile=\"$work/$cert.key\")" >>"$work/rsyslog.conf"
  fi
  export "TRQ_TEST_${name^^}_PORT=$port" "TRQ_TEST_${name^^}_FILE=$(windows "$work/$name.log")"
done
"$rsyslogd" -n -f "$work/rsyslog.conf" -i "$work/rsyslogd.pid" 2>"$work/rsyslogd.err" &
pid=$!
listening() {
  local p
  for p in "${ports[@]}"; do (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || return 1; done
}
for _ in $(seq 1500); do listening && break; sleep 0.02; done
listening || { echo "forward test: rsyslogd did not start: $(cat "$work/rsyslogd.err")" >&2; exit 1; }
port=$TRQ_TEST_RELP_PORT
# A listener that answers every client hello with TLS's fatal alert
# handshake_failure, as a server that accepts none of our versions would
# (TRQ_TEST_REFUSING_PORT).
refusing_port=$(free_tcp_port)
python3 -c '
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(8)
while True:
    c, _ = s.accept()
    try:
        if c.recv(16384): c.sendall(bytes([0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28]))
    except OSError: pass
    c.close()
' "$refusing_port" &
refusing_pid=$!
for _ in $(seq 500); do (exec 3<>"/dev/tcp/127.0.0.1/$refusing_port") 2>/dev/null && break; sleep 0.02; done
export TRQ_TEST_REFUSING_PORT=$refusing_port

export TRQ_TEST_CA=$(windows "$work/ca/ca.pem") TRQ_TEST_OTHER_CA=$(windows "$work/other/ca.pem")
export TRQ_TEST_CLIENT_CERT=$(windows "$work/client.pem") TRQ_TEST_CLIENT_KEY=$(windows "$work/client.key")
export TRQ_TEST_CLIENT_PKCS8_KEY=$(windows "$work/client.p8.key") TRQ_TEST_SERVER_KEY=$(windows "$work/server.key")
# Wine's helper processes outlive the program and keep its output open:
# give them a file, not the pipe of the test runner.
"$wine" "$test_exe" </dev/null >"$work/test.out" 2>&1
rc=$?
cat "$work/test.out"
[ $rc -eq 0 ] || exit $rc
grep -q '\[  PASSED  \] 3 tests' "$work/test.out" || fail "the console run did not pass all its tests"

# --- the TLS stream alone against echo servers ----------------------------
# TLS 1.2 only; the same asking for a client certificate that it does not
# require; TLS 1.2 and 1.3 (the server's choice: the highest both speak);
# TLS 1.1 only.
echo_server() {  # NAME PRIORITY [OPTION...]
  local echo_port
  echo_port=$(free_tcp_port)
  gnutls-serv --echo -p "$echo_port" --x509certfile "$work/server.pem" --x509keyfile "$work/server.key" \
    --priority "$2" "${@:3}" >"$work/echo_$1.out" 2>&1 &
  echo_pids+=($!)
  for _ in $(seq 500); do (exec 3<>"/dev/tcp/127.0.0.1/$echo_port") 2>/dev/null && break; sleep 0.02; done
  export "TRQ_TEST_ECHO_$1_PORT=$echo_port"
}
echo_server TLS12 'NORMAL:-VERS-ALL:+VERS-TLS1.2'
echo_server TLS12_ASKS 'NORMAL:-VERS-ALL:+VERS-TLS1.2' --verify-client-cert --x509cafile "$work/ca/ca.pem"
echo_server TLS12_13 'NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2'
echo_server TLS11 'NORMAL:-VERS-ALL:+VERS-TLS1.1'
"$wine" "$tls_stream_exe" </dev/null >"$work/tls_stream.out" 2>&1
rc=$?
cat "$work/tls_stream.out"
[ $rc -eq 0 ] || exit $rc
grep -q '\[  PASSED  \] 2 tests' "$work/tls_stream.out" || fail "the TLS stream run did not pass all its tests"

# --- the same under the service control manager ---------------------------
w sc query trqlogd >/dev/null && fail "a service trqlogd is registered already: uninstall it first"
read -r svc_port registered < <(free_port)
sed -i '/^KTESvorlog[[:space:]]/d' "$services"
printf 'KTESvorlog %s/tcp\r\n' "$registered" >>"$services"
mkdir -p "$work/prod" "$work/fallback" "$work/state"
installed=1
w reg add 'HKLM\Software\KESTRAND\TESVOR\COMMON' /v TOP /d "$(winpath "$work/prod")" /f >/dev/null || fail "reg add: $(cat "$out")"
w "$trqlogd" --install "--fallback-dir=$(winpath "$work/fallback")" "--state-dir=$(winpath "$work/state")" \
  "--forward=relp://127.0.0.1:$port" >/dev/null || fail "--install failed: $(cat "$out")"
w sc start trqlogd >/dev/null || fail "sc start failed: $(cat "$out")"
for _ in $(seq 300); do (exec 3<>"/dev/tcp/127.0.0.1/$svc_port") 2>/dev/null && break; sleep 0.1; done
lines=200
w "$writer" 9 "$lines" >/dev/null || fail "the writer failed: $(cat "$out")"
arrived() { grep -o ',#9:[0-9]*#' "$work/relp.log" | sort -u | wc -l; }
for _ in $(seq 600); do [ "$(arrived)" -ge "$lines" ] && break; sleep 0.1; done
[ "$(arrived)" -eq "$lines" ] || fail "from the service $(arrived) of $lines lines arrived: $(w sc query trqlogd)"
[ "$(grep -c ',#9:[0-9]*#' "$work/relp.log")" -eq "$lines" ] || fail "lines from the service arrived twice"
w sc stop trqlogd >/dev/null || fail "sc stop failed: $(cat "$out")"
for _ in $(seq 300); do
  w sc query trqlogd >/dev/null; grep -q 'STATE *: 1 *STOPPED' "$out" && break; sleep 0.1
done
grep -q 'STATE *: 1 *STOPPED' "$out" && grep -q 'WIN32_EXIT_CODE *: 0 ' "$out" || fail "the service did not stop cleanly: $(cat "$out")"
[ -n "$(ls "$work/state")" ] || fail "the service kept no positions in its state directory"
echo "forward test: the service forwarded all $lines lines over RELP and stopped"
