#!/usr/bin/env bash
# Measures `corvane verify` against reading the same files with `cat` and
# hashing them with `sha256sum`, on a generated tree of one database holding
# table files with the export's trailers (no server needed). Each case runs
# with the files' pages dropped from the page cache first (read from the disk)
# and with them cached. Usage:
#   bash bench/verify_speed.sh [total size in MB] [files]     (default: 1000 8)
# Prints one line per case: the median of three runs' seconds, MB/s and peak
# RSS. Other load on the machine shows in the figures.
set -euo pipefail
cd "$(dirname "$0")/.."
mb=${1:-1000}
files=${2:-8}
[ -x build/corvane ] || bash scripts/build.sh build >/dev/null
corvane=$PWD/build/corvane
work=$(mktemp -d /var/tmp/corvane-verify-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

# Table-file-like rows, each file ending in the export's trailer, flushed.
python3 - "$work/tree/bench" "$mb" "$files" <<'PY'
import hashlib, os, sys
out, mb, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.makedirs(out)
rows = "".join(f"  ({i},'{chr(65 + i % 26) * 40}',{i / 7:.6f}),\n" for i in range(20000)).encode()
per_file = mb * 1048576 // files
for n in range(files):
    h = hashlib.sha256()
    with open(f"{out}/t{n}.sql", "wb") as f:
        left = per_file
        while left > 0:
            piece = rows[:left]
            f.write(piece); h.update(piece); left -= len(piece)
        f.write(b"\n-- TAIL\n-- HASH sha256: " + h.hexdigest().encode() + b"\n")
        f.flush(); os.fsync(f.fileno())
PY

# Drops the tree's pages from the page cache (only these files' pages).
drop_cache() {
  python3 - "$work/tree/bench" <<'PY'
import os, sys
for name in os.listdir(sys.argv[1]):
    fd = os.open(os.path.join(sys.argv[1], name), os.O_RDONLY)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)
PY
}

# Seconds and peak RSS (KiB) of a command, from GNU time, as "<s> <KiB>".
measure() { /usr/bin/time -f '%e %M' "$@" 2>&1 >/dev/null | tail -1; }

run_case() {
  case $1 in
    corvane) measure "$corvane" verify -q -i "$work/tree" ;;
    cat) measure sh -c 'cat "$@" >/dev/null' sh "$work"/tree/bench/* ;;
    sha256sum) measure sha256sum "$work"/tree/bench/* ;;
  esac
}

# The cases run interleaved, three times each; the median is printed.
declare -A results
for rep in 1 2 3; do
  for cache in dropped cached; do
    for tool in corvane cat sha256sum; do
      if [ "$cache" = dropped ]; then drop_cache; else cat "$work"/tree/bench/* >/dev/null; fi
      results[$tool,$cache]+="$(run_case $tool)"$'\n'
    done
  done
done

printf '%-34s %8s %10s %10s\n' "case ($mb MB in $files files)" "seconds" "MB/s" "RSS MiB"
for cache in dropped cached; do
  for tool in corvane cat sha256sum; do
    label="$tool, cache $cache"
    [ $tool = corvane ] && label="corvane verify, cache $cache"
    printf '%s' "${results[$tool,$cache]}" | sort -n | sed -n 2p |
      awk -v label="$label" -v mb="$mb" \
        '{ printf "%-34s %8.2f %10.0f %10.1f\n", label, $1, mb / $1, $2 / 1024 }'
  done
done
