#!/usr/bin/env bash
# Installs the dependencies, builds corvane twice (a normal build and one with
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs every test in both.
# The integration tests start their own throwaway MariaDB server. Then builds
# the Release configuration as users build it, runs every test there too and
# checks what `cmake --install` puts into a prefix.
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
(cd build && ctest --output-on-failure -j2)

echo "== Release build, tests and install =="
bash scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release
(cd build-release && ctest --output-on-failure -j2)
prefix=$(mktemp -d /tmp/corvane-prefix.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install build-release --prefix "$prefix" >/dev/null
installed=$(cd "$prefix" && find . -type f | sort)
if [ "$installed" != "./bin/corvane" ]; then
  echo "cmake --install put other files than bin/corvane into the prefix:" >&2
  echo "$installed" >&2
  exit 1
fi
"$prefix/bin/corvane" --help >/dev/null
echo "Installed and ran $prefix/bin/corvane"
