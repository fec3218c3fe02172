#!/usr/bin/env bash
# Installs the dependencies, builds corvane twice (one build with
# AddressSanitizer and UndefinedBehaviorSanitizer, lightly optimised with line
# tables (-O1 -g1), and the Release configuration as users build it, both with
# warnings as errors) and runs every test in the sanitizer build. The
# integration tests start their own throwaway MariaDB servers. The Release
# build (without the tests, which the sanitizer build already ran) is then
# checked: what `cmake --install` puts into a prefix, and the Debian package.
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

echo "== Release build, install and package =="
bash scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF
prefix=$(mktemp -d /tmp/corvane-prefix.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install build-release --prefix "$prefix" >/dev/null
installed=$(cd "$prefix" && find . -type f | sort)
expected=$(sort <<'FILES'
./bin/corvane
./share/bash-completion/completions/corvane
./share/doc/corvane/README.md
./share/doc/corvane/examples/corvane-export.env
./share/doc/corvane/examples/corvane-export.service
./share/doc/corvane/examples/corvane-export.timer
./share/doc/corvane/examples/corvane-import.service
./share/fish/vendor_completions.d/corvane.fish
./share/man/man1/corvane.1.gz
./share/zsh/vendor-completions/_corvane
FILES
)
if [ "$installed" != "$expected" ]; then
  echo "cmake --install put other files into the prefix than expected:" >&2
  diff <(echo "$expected") <(echo "$installed") >&2 || true
  exit 1
fi
"$prefix/bin/corvane" --help >/dev/null
echo "Installed and ran $prefix/bin/corvane"
bash scripts/check-package.sh build-release
