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
source bench/common.sh

printf '%-10s %-10s %-10s %s\n' "table MB" "file MB" "seconds" "peak RSS MiB"
for mb in "${sizes[@]}"; do
  make_bench_table "$mb"
  rm -rf "$work/tree"
  "$corvane" export -S "$sock" -d bench -o "$work/tree" -q
  size=$(stat -c %s "$work/tree/bench/t.sql")
  # The import drops the table and loads it again from its file.
  start=$(date +%s.%N)
  rss=$(peak_rss "$corvane" import -S "$sock" -d bench -i "$work/tree" -q)
  end=$(date +%s.%N)
  count=$(mariadb --no-defaults -S "$sock" -uroot -N -e "SELECT COUNT(*) FROM bench.t")
  [ "$count" = "$((mb * 1024))" ] || { echo "imported $count rows of $((mb * 1024))" >&2; exit 1; }
  awk -v mb="$mb" -v s="$start" -v e="$end" -v rss="$rss" -v size="$size" \
    'BEGIN { printf "%-10s %-10.0f %-10.1f %.1f\n", mb, size / 1048576, e - s, rss / 1024 }'
done
