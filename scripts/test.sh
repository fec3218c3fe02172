#!/usr/bin/env bash
# Installs the dependencies, builds corvane twice (a normal build and one with
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs every test in both.
# The integration tests start their own throwaway MariaDB server.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# The sources follow .clang-format; a deviation is reported, not fatal.
if command -v clang-format >/dev/null 2>&1; then
  git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror 2>/dev/null \
    || echo "warning: some sources differ from .clang-format (run clang-format -i)"
fi

echo "== Sanitizer build (address, undefined) =="
bash scripts/build.sh build-sanitize -DCORVANE_SANITIZE=ON
(cd build-sanitize && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j2)

echo "== Normal build =="
bash scripts/build.sh build
cd build
ctest --output-on-failure -j2
