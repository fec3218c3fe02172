# Sourced by the demo and the benchmarks: starts throwaway MariaDB servers,
# each in a new temporary directory and reachable through a Unix socket only,
# and stops them all and removes their directories when the calling script
# exits.
#
#   start_throwaway_server PREFIX [extra mariadbd options...]
#
# sets `work` (the directory) and `sock` (the socket path) of the server it
# started; a script that starts a second server keeps the first one's values.

throwaway_pids=()
throwaway_dirs=()

start_throwaway_server() {
  local prefix=$1
  shift
  work=$(mktemp -d "/tmp/$prefix.XXXXXX")
  sock=$work/mysqld.sock
  throwaway_dirs+=("$work")
  trap stop_throwaway_servers EXIT
  mariadb-install-db --no-defaults --user=root --datadir="$work/data" \
    --auth-root-authentication-method=normal --skip-test-db >"$work/install.log" 2>&1
  mariadbd --no-defaults --user=root --datadir="$work/data" --socket="$sock" --skip-networking \
    --pid-file="$work/mariadbd.pid" --log-error="$work/error.log" "$@" 2>"$work/server.out" &
  throwaway_pids+=($!)
  for _ in $(seq 1 150); do
    mariadb --no-defaults -S "$sock" -uroot -e 'SELECT 1' >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  echo "The MariaDB server did not start; see $work/error.log" >&2
  cat "$work/error.log" >&2 || true
  return 1
}

stop_throwaway_servers() {
  local pid dir
  for pid in "${throwaway_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${throwaway_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for dir in "${throwaway_dirs[@]}"; do rm -rf "$dir"; done
}
