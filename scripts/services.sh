#!/usr/bin/env bash
# Starts or stops the servers the tests talk to, all on 127.0.0.1 at ports found free at start:
#   - PostgreSQL 15 (trust authentication, loopback only), run as the postgres user when root;
#   - a plain Redis;
#   - a TLS-only Redis whose certificate (from a test CA) names 127.0.0.1 and localhost;
#   - a TLS-only Redis whose certificate (same CA) names another host, for host-name checks;
#   - a plain Redis that requires a password (requirepass) and has one more ACL user, both with
#     passwords drawn at start.
# Every server keeps its data, logs and certificates in one temporary directory. The connection
# strings are written as shell export lines to build/services.env (or $OMBRIX_SERVICES_ENV).
#
# Usage: scripts/services.sh start|stop
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
env_file=${OMBRIX_SERVICES_ENV:-$root/build/services.env}

die() { echo "services: $*" >&2; exit 1; }

postgres_bin_dir() {
  local dir
  for dir in /usr/lib/postgresql/15/bin "$(pg_config --bindir 2>/dev/null || true)"; do
    if [ -x "$dir/initdb" ] && [ -x "$dir/pg_ctl" ]; then echo "$dir"; return; fi
  done
  die "PostgreSQL 15 server binaries not found: run scripts/setup.sh"
}

# PostgreSQL refuses to run as root: as root, run its programs as the postgres user.
as_postgres_owner() {
  if [ "$(id -u)" -eq 0 ]; then (cd / && runuser -u postgres -- "$@"); else "$@"; fi
}

# Prints <count> distinct TCP ports that are free on 127.0.0.1, below the kernel's ephemeral range
# so that no outgoing connection takes them before the servers bind them.
free_ports() {
  python3 - "$1" <<'EOF'
import random, socket, sys
wanted, ports = int(sys.argv[1]), []
for port in random.sample(range(20000, 32000), 2000):
    with socket.socket() as probe:
        try:
            probe.bind(("127.0.0.1", port))
        except OSError:
            continue
    ports.append(port)
    if len(ports) == wanted:
        break
print(*ports)
EOF
}

# Polls a command until it succeeds, for up to 30 seconds.
wait_until() {
  local attempt
  for attempt in $(seq 300); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

# Ends start with the tail of a server's log.
fail_with_log() {
  tail -n 20 "$2" >&2 2>/dev/null || true
  die "$1 did not start"
}

# export_line <name> <value>: one shell line that exports the value, single-quoted.
export_line() {
  printf "export %s='%s'\n" "$1" "${2//\'/\'\\\'\'}"
}

# Writes into <dir>: the test CA (ca), an unrelated CA (other-ca), a server certificate for
# 127.0.0.1/localhost and one for wrong.invalid (both from ca), and a client certificate from a
# CA of its own (client-ca). The servers trust only client-ca, for client certificates: with ca
# outside their trust store they send their certificate without the CA behind it, as servers
# commonly do.
make_certificates() {
  local dir=$1
  cat >"$dir/ca.cnf" <<'EOF'
[req]
distinguished_name = dn
x509_extensions = ca
prompt = no
[dn]
CN = ombrixdb test CA
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
EOF
  local ca
  for ca in ca other-ca client-ca; do
    openssl req -x509 -new -newkey rsa:2048 -nodes -days 30 -config "$dir/ca.cnf" \
      -subj "/CN=ombrixdb test $ca" -keyout "$dir/$ca.key" -out "$dir/$ca.crt" 2>/dev/null
  done
  issue_certificate "$dir" ca server "localhost" "subjectAltName = IP:127.0.0.1, DNS:localhost
extendedKeyUsage = serverAuth"
  issue_certificate "$dir" ca wrong-name-server "wrong.invalid" "subjectAltName = DNS:wrong.invalid
extendedKeyUsage = serverAuth"
  issue_certificate "$dir" client-ca client "ombrixdb test client" "extendedKeyUsage = clientAuth"
  rm -f "$dir"/*.csr "$dir"/*.ext "$dir/ca.cnf"
}

# issue_certificate <dir> <issuing CA> <name> <common name> <extension lines>: <name>.crt/.key.
issue_certificate() {
  local dir=$1 issuer=$2 name=$3 common_name=$4 extensions=$5
  printf 'basicConstraints = critical, CA:FALSE\nkeyUsage = critical, digitalSignature, keyEncipherment\n%s\n' \
    "$extensions" >"$dir/$name.ext"
  openssl req -new -newkey rsa:2048 -nodes -subj "/CN=$common_name" \
    -keyout "$dir/$name.key" -out "$dir/$name.csr" 2>/dev/null
  openssl x509 -req -in "$dir/$name.csr" -CA "$dir/$issuer.crt" -CAkey "$dir/$issuer.key" -set_serial "0x$(openssl rand -hex 8)" \
    -days 30 -extfile "$dir/$name.ext" -out "$dir/$name.crt" 2>/dev/null
}

# start_redis <name> <redis-cli connection flags...> -- <redis-server options...>
start_redis() {
  local name=$1 dir=$state/redis
  shift
  local cli_flags=()
  while [ "$1" != "--" ]; do cli_flags+=("$1"); shift; done
  shift
  redis-server --bind 127.0.0.1 --daemonize yes --save '' --appendonly no --dir "$dir" \
    --pidfile "$dir/$name.pid" --logfile "$dir/$name.log" "$@" || fail_with_log "Redis ($name)" "$dir/$name.log"
  wait_until redis-cli -h 127.0.0.1 "${cli_flags[@]}" ping || fail_with_log "Redis ($name)" "$dir/$name.log"
}

start_postgres() {
  local port=$1 bin data=$state/postgres/data
  bin=$(postgres_bin_dir)
  mkdir "$state/postgres"
  [ "$(id -u)" -ne 0 ] || chown postgres: "$state/postgres"
  as_postgres_owner "$bin/initdb" -D "$data" -U postgres -A trust -E UTF8 --locale=C >/dev/null
  cat >>"$data/postgresql.conf" <<EOF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = ''
max_connections = 200
fsync = off
synchronous_commit = off
full_page_writes = off
EOF
  local log=$state/postgres/server.log
  as_postgres_owner "$bin/pg_ctl" -D "$data" -l "$log" -w -t 60 start >/dev/null || fail_with_log PostgreSQL "$log"
  wait_until pg_isready -h 127.0.0.1 -p "$port" -U postgres -d postgres || fail_with_log PostgreSQL "$log"
}

start() {
  stop
  command -v redis-server >/dev/null || die "redis-server not found: run scripts/setup.sh"
  state=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-services.XXXXXX")
  chmod 755 "$state"
  mkdir -p "$(dirname "$env_file")" "$state/redis" "$state/tls"
  # Written first so that stop finds the directory even when a server below fails to start.
  export_line OMBRIX_SERVICES_DIR "$state" >"$env_file"

  local tls=$state/tls pg_port redis_port tls_port wrong_name_port auth_port
  read -r pg_port redis_port tls_port wrong_name_port auth_port < <(free_ports 5)
  make_certificates "$tls"
  local tls_server_options=(--port 0 --tls-ca-cert-file "$tls/client-ca.crt" --tls-auth-clients optional)

  start_postgres "$pg_port"
  start_redis plain -p "$redis_port" -- --port "$redis_port"
  start_redis tls -p "$tls_port" --tls --cacert "$tls/ca.crt" -- "${tls_server_options[@]}" \
    --tls-port "$tls_port" --tls-cert-file "$tls/server.crt" --tls-key-file "$tls/server.key"
  start_redis tls-wrong-name -p "$wrong_name_port" --tls --insecure -- "${tls_server_options[@]}" \
    --tls-port "$wrong_name_port" --tls-cert-file "$tls/wrong-name-server.crt" \
    --tls-key-file "$tls/wrong-name-server.key"
  # Passwords of letters and digits with a ':' inside, which the connection string keeps as it is.
  local default_password user_password
  default_password="$(openssl rand -hex 8):$(openssl rand -hex 4)"
  user_password="$(openssl rand -hex 8):$(openssl rand -hex 4)"
  start_redis auth -p "$auth_port" --user ombrix_test --pass "$user_password" -- --port "$auth_port" \
    --requirepass "$default_password" --user ombrix_test on ">$user_password" '~*' '&*' '+@all'

  {
    export_line OMBRIX_SERVICES_DIR "$state"
    export_line OMBRIX_TEST_POSTGRES "host=127.0.0.1 port=$pg_port user=postgres dbname=postgres"
    export_line OMBRIX_TEST_REDIS "host:127.0.0.1,port:$redis_port,db:0"
    export_line OMBRIX_TEST_REDIS_TLS "host:127.0.0.1,port:$tls_port,db:0,ssl:true,ca_cert:$tls/ca.crt"
    export_line OMBRIX_TEST_REDIS_TLS_WRONG_NAME \
      "host:127.0.0.1,port:$wrong_name_port,db:0,ssl:true,ca_cert:$tls/ca.crt"
    export_line OMBRIX_TEST_TLS_DIR "$tls"
    export_line OMBRIX_TEST_REDIS_AUTH "host:127.0.0.1,port:$auth_port,db:0,password:$default_password"
    export_line OMBRIX_TEST_REDIS_AUTH_USER \
      "host:127.0.0.1,port:$auth_port,db:0,user:ombrix_test,password:$user_password"
  } >"$env_file"
  echo "services: PostgreSQL on $pg_port, Redis on $redis_port, TLS Redis on $tls_port and $wrong_name_port," \
    "Redis with a password on $auth_port"
  echo "services: connection strings in $env_file"
}

# Stops the servers named by the env file (if any) and removes their directory. Safe to repeat.
stop() {
  [ -f "$env_file" ] || return 0
  local dir pidfile pid
  dir=$(. "$env_file" && echo "${OMBRIX_SERVICES_DIR:-}")
  case "$dir" in
    */ombrix-services.*) ;;
    *) rm -f "$env_file"; return 0 ;;
  esac
  if [ -f "$dir/postgres/data/postmaster.pid" ]; then
    as_postgres_owner "$(postgres_bin_dir)/pg_ctl" -D "$dir/postgres/data" -m fast -w stop >/dev/null || true
  fi
  for pidfile in "$dir"/redis/*.pid; do
    [ -f "$pidfile" ] || continue
    pid=$(cat "$pidfile")
    if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "redis-server" ]; then
      kill "$pid"
      for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
      kill -0 "$pid" 2>/dev/null && kill -KILL "$pid"
    fi
  done
  rm -rf "$dir"
  rm -f "$env_file"
}

case "${1:-}" in
  start) trap 'status=$?; [ $status -eq 0 ] || { echo "services: start failed, stopping" >&2; stop; }' EXIT; start ;;
  stop) stop ;;
  *) die "usage: $0 start|stop" ;;
esac
