#!/usr/bin/env bash
# Measures the import's peak memory (maximum resident set size) as one table
# file grows, against a throwaway MariaDB server: each table is exported with
# corvane and its file imported back. Usage:
#   bash bench/import_memory.sh [sizes in MB...]      (default: 10 100 1000)
# Prints one line per size: table size, table file size, import time, peak RSS.
set -euo pipefail
cd "$(dirname "$0")/.."
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(10 100 1000)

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

printf '%-10s %-10s %-10s %s\n' "table MB" "file MB" "seconds" "peak RSS MiB"
for mb in "${sizes[@]}"; do
  rows=$((mb * 1024))  # about 1 KiB of values per row
  mariadb --no-defaults -S "$sock" -uroot -e "
    DROP DATABASE IF EXISTS bench; CREATE DATABASE bench;
    CREATE TABLE bench.t (id INT PRIMARY KEY, a VARCHAR(500), b TEXT, c DOUBLE, d DATETIME);
    INSERT INTO bench.t SELECT seq, REPEAT(CHAR(65 + seq % 26), 500), REPEAT('x\\'y', 160),
      seq / 7, '2024-01-01' + INTERVAL seq SECOND FROM mysql.seq_1_to_$rows;"
  rm -rf "$work/tree"
  "$corvane" export -S "$sock" -d bench -o "$work/tree" -q
  size=$(stat -c %s "$work/tree/bench/t.sql")
  # The import drops the table and loads it again from its file.
  start=$(date +%s.%N)
  rss=$(peak_rss "$corvane" import -S "$sock" -d bench -i "$work/tree" -q)
  end=$(date +%s.%N)
  count=$(mariadb --no-defaults -S "$sock" -uroot -N -e "SELECT COUNT(*) FROM bench.t")
  [ "$count" = "$rows" ] || { echo "imported $count rows instead of $rows" >&2; exit 1; }
  awk -v mb="$mb" -v s="$start" -v e="$end" -v rss="$rss" -v size="$size" \
    'BEGIN { printf "%-10s %-10.0f %-10.1f %.1f\n", mb, size / 1048576, e - s, rss / 1024 }'
done
