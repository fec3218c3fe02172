#!/usr/bin/env bash
# Measures the export's peak memory (maximum resident set size) as one table
# grows, against a throwaway MariaDB server. Usage:
#   bash bench/export_memory.sh [sizes in MB...]      (default: 10 100 1000)
# Prints one line per size: table size, export time, peak RSS, file size.
set -euo pipefail
cd "$(dirname "$0")/.."
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(10 100 1000)
source bench/common.sh

printf '%-10s %-10s %-14s %s\n' "table MB" "seconds" "peak RSS MiB" "file MB"
for mb in "${sizes[@]}"; do
  make_bench_table "$mb"
  rm -rf "$work/out"
  start=$(date +%s.%N)
  rss=$(peak_rss "$corvane" export -S "$sock" -d bench -o "$work/out" -q)
  end=$(date +%s.%N)
  size=$(stat -c %s "$work/out/bench/t.sql")
  awk -v mb="$mb" -v s="$start" -v e="$end" -v rss="$rss" -v size="$size" \
    'BEGIN { printf "%-10s %-10.1f %-14.1f %.0f\n", mb, e - s, rss / 1024, size / 1048576 }'
done
