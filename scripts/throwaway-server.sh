# Sourced by the demo and the benchmarks: starts a throwaway MariaDB server in
# a new temporary directory, reachable through a Unix socket only, and stops
# it and removes the directory when the calling script exits.
#
#   start_throwaway_server PREFIX [extra mariadbd options...]
#
# sets `work` (the directory) and `sock` (the socket path).

start_throwaway_server() {
  local prefix=$1
  shift
  work=$(mktemp -d "/tmp/$prefix.XXXXXX")
  sock=$work/mysqld.sock
  server_pid=
  trap stop_throwaway_server EXIT
  mariadb-install-db --no-defaults --user=root --datadir="$work/data" \
    --auth-root-authentication-method=normal --skip-test-db >"$work/install.log" 2>&1
  mariadbd --no-defaults --user=root --datadir="$work/data" --socket="$sock" --skip-networking \
    --pid-file="$work/mariadbd.pid" --log-error="$work/error.log" "$@" 2>"$work/server.out" &
  server_pid=$!
  for _ in $(seq 1 150); do
    mariadb --no-defaults -S "$sock" -uroot -e 'SELECT 1' >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  echo "The MariaDB server did not start; see $work/error.log" >&2
  cat "$work/error.log" >&2 || true
  return 1
}

stop_throwaway_server() {
  if [ -n "${server_pid:-}" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  [ -z "${work:-}" ] || rm -rf "$work"
}
