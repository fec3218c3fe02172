#!/usr/bin/env bash
# Builds the Debian package corvane_<version>_<arch>.deb in Release mode, in a
# fresh build directory (build-package/, removed first, so that nothing of an
# earlier build or configuration gets in), and copies it to the top of the
# repository. Install it with `apt install ./corvane_*.deb`.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build-package
rm -rf "$dir"
bash scripts/build.sh "$dir" -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF
(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(ls "$dir"/corvane_*.deb)
cp "$deb" .
echo "Built $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB)"
