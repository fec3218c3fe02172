# Sourced by the demo and the benchmarks: starts throwaway MariaDB servers,
# each in a new temporary directory and reachable through a Unix socket only,
# and stops them all and removes their temporary directories when the calling
# script exits.
#
#   start_throwaway_server PREFIX [extra mariadbd options...]
#
# sets `work` (the directory), `sock` (the socket path) and `server_pid` of the
# server it started; a script that starts a second server keeps the first
# one's values.
#
# With `THROWAWAY_DATADIR` set, the server keeps its data in that directory
# instead of one inside `work`: it is initialised when it holds no `mysql`
# directory yet, and left in place when the server stops, so a later run
# finds the same databases.

throwaway_pids=()
throwaway_dirs=()

start_throwaway_server() {
  local prefix=$1
  shift
  work=$(mktemp -d "/tmp/$prefix.XXXXXX")
  sock=$work/mysqld.sock
  server_pid=
  throwaway_dirs+=("$work")
  local datadir=${THROWAWAY_DATADIR:-$work/data}
  trap stop_throwaway_server EXIT
  if [ ! -d "$datadir/mysql" ]; then
    mariadb-install-db --no-defaults --user=root --datadir="$datadir" \
      --auth-root-authentication-method=normal --skip-test-db >"$work/install.log" 2>&1
  fi
  mariadbd --no-defaults --user=root --datadir="$datadir" --socket="$sock" --skip-networking \
    --pid-file="$work/mariadbd.pid" --log-error="$work/error.log" "$@" 2>"$work/server.out" &
  server_pid=$!
  throwaway_pids+=("$server_pid")
  for _ in $(seq 1 150); do
    mariadb --no-defaults -S "$sock" -uroot -e 'SELECT 1' >/dev/null 2>&1 && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.2
  done
  echo "The MariaDB server did not start; see $work/error.log" >&2
  cat "$work/error.log" >&2 || true
  return 1
}

# Stops every server started (a clean shutdown: a kept data directory stays
# usable) and removes their temporary directories.
stop_throwaway_server() {
  local pid dir
  for pid in "${throwaway_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${throwaway_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for dir in "${throwaway_dirs[@]}"; do rm -rf "$dir"; done
  throwaway_pids=()
  throwaway_dirs=()
  server_pid=
}
