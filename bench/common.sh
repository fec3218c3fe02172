# Sourced by the benchmarks, from the top of the repository: builds corvane
# when build/corvane is missing (sets `corvane`), starts a throwaway MariaDB
# server tuned for bulk loading (sets `work` and `sock`; see
# scripts/throwaway-server.sh), and defines the helpers below.

[ -x build/corvane ] || bash scripts/build.sh build >/dev/null
corvane=$PWD/build/corvane

source scripts/throwaway-server.sh
start_throwaway_server corvane-bench --innodb-buffer-pool-size=512M \
  --innodb-log-file-size=512M --innodb-flush-log-at-trx-commit=0

# Peak RSS (KiB) of a command, read from the kernel's accounting of children.
peak_rss() {
  python3 -c 'import resource, subprocess, sys
r = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
sys.exit(r.returncode)' "$@"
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
