#!/usr/bin/env bash
# Measures the export's peak memory (maximum resident set size) as one table
# grows, against a throwaway MariaDB server. Usage:
#   bash bench/export_memory.sh [sizes in MB...]      (default: 10 100 1000)
# Prints one line per size: table size, export time, peak RSS, file size.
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

printf '%-10s %-10s %-14s %s\n' "table MB" "seconds" "peak RSS MiB" "file MB"
for mb in "${sizes[@]}"; do
  rows=$((mb * 1024))  # about 1 KiB of values per row
  mariadb --no-defaults -S "$sock" -uroot -e "
    DROP DATABASE IF EXISTS bench; CREATE DATABASE bench;
    CREATE TABLE bench.t (id INT PRIMARY KEY, a VARCHAR(500), b TEXT, c DOUBLE, d DATETIME);
    INSERT INTO bench.t SELECT seq, REPEAT(CHAR(65 + seq % 26), 500), REPEAT('x\\'y', 160),
      seq / 7, '2024-01-01' + INTERVAL seq SECOND FROM mysql.seq_1_to_$rows;"
  rm -rf "$work/out"
  start=$(date +%s.%N)
  rss=$(peak_rss "$corvane" export -S "$sock" -d bench -o "$work/out" -q)
  end=$(date +%s.%N)
  size=$(stat -c %s "$work/out/bench/t.sql")
  awk -v mb="$mb" -v s="$start" -v e="$end" -v rss="$rss" -v size="$size" \
    'BEGIN { printf "%-10s %-10.1f %-14.1f %.0f\n", mb, e - s, rss / 1024, size / 1048576 }'
done
