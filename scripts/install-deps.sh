#!/usr/bin/env bash
# Installs the Debian 12 packages that corvane needs to build, test, run and
# package (dpkg-dev for the package's dependencies, man-db to show its page;
# rsync for the test of the example units' copy).
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  libmariadb-dev libcli11-dev libfmt-dev libssl-dev libgtest-dev
  mariadb-server mariadb-client rsync
  dpkg-dev man-db
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "All build and test dependencies are installed."
  exit 0
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# Keep the packaged server from starting a system instance: the tests and the
# demo start their own throwaway servers.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod +x /usr/sbin/policy-rc.d
  trap 'rm -f /usr/sbin/policy-rc.d' EXIT
fi
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "Dependencies installed."
