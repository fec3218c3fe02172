# Sourced by the benchmarks, from the top of the repository: builds corvane
# when build/corvane is missing (sets `corvane`), starts a throwaway MariaDB
# server tuned for bulk loading (sets `work` and `sock`; see
# scripts/throwaway-server.sh), and defines the helpers below.

[ -x build/corvane ] || bash scripts/build.sh build >/dev/null
corvane=$PWD/build/corvane

source scripts/throwaway-server.sh
start_throwaway_server corvane-bench --innodb-buffer-pool-size=512M \
  --innodb-log-file-size=512M --innodb-flush-log-at-trx-commit=0

# Peak RSS (KiB) of a command, as GNU time reports it. (A measuring process
# that execs the command must be small itself: the kernel counts the resident
# set the child had before its exec.)
command -v /usr/bin/time >/dev/null || {
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends time >/dev/null
}
peak_rss() {
  local out status=0
  out=$(mktemp)
  /usr/bin/time -f %M -o "$out" "$@" >/dev/null || status=$?
  cat "$out"
  rm -f "$out"
  return $status
}

# Makes the database `bench` anew with the table t of about MB megabytes of
# values (1 KiB a row): make_bench_table MB
make_bench_table() {
  local rows=$(($1 * 1024))
  mariadb --no-defaults -S "$sock" -uroot -e "
    DROP DATABASE IF EXISTS bench; CREATE DATABASE bench;
    CREATE TABLE bench.t (id INT PRIMARY KEY, a VARCHAR(500), b TEXT, c DOUBLE, d DATETIME);
    INSERT INTO bench.t SELECT seq, REPEAT(CHAR(65 + seq % 26), 500), REPEAT('x\\'y', 160),
      seq / 7, '2024-01-01' + INTERVAL seq SECOND FROM mysql.seq_1_to_$rows;"
}
