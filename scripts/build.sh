#!/usr/bin/env bash
# Builds corvane into build/ (or the directory given as $1, with extra CMake
# arguments after it, which may override the defaults here). The project's own
# builds treat warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_WERROR=ON "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
