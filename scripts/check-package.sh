#!/usr/bin/env bash
# Makes the Debian package from an existing build directory ($1, default
# build-release) with `cpack -G DEB` and checks it as a user gets it: the files
# in their places, the dependencies dpkg-shlibdeps found, the extracted binary
# running, the manual page showing every flag of every command, and the example
# units passing `systemd-analyze verify` where systemd can run.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(cd "${1:-build-release}" && pwd)

fail() {
  echo "package check: $*" >&2
  exit 1
}

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $dir/CMakeCache.txt"
rm -f "$dir"/corvane_*.deb
out=$(cd "$dir" && cpack -G DEB 2>&1) || { echo "$out" >&2; fail "cpack -G DEB failed"; }
deb="$dir/corvane_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "cpack made no $deb"

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in \
  ./usr/bin/corvane \
  ./usr/share/man/man1/corvane.1.gz \
  ./usr/share/bash-completion/completions/corvane \
  ./usr/share/zsh/vendor-completions/_corvane \
  ./usr/share/fish/vendor_completions.d/corvane.fish \
  ./usr/share/doc/corvane/README.md \
  ./usr/share/doc/corvane/examples/corvane-export.service \
  ./usr/share/doc/corvane/examples/corvane-export.timer \
  ./usr/share/doc/corvane/examples/corvane-export.env \
  ./usr/share/doc/corvane/examples/corvane-import.service; do
  grep -qxF "$path" <<<"$contents" || fail "$path is not in $(basename "$deb")"
done

depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libmariadb3* ]] || fail "Depends names no MariaDB client library: $depends"

root=$(mktemp -d /tmp/corvane-package.XXXXXX)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
bin="$root/usr/bin/corvane"
"$bin" --version | grep -qE "^corvane version ${version//./\\.}, built with MariaDB Connector/C [0-9.]+$" \
  || fail "unexpected --version: $("$bin" --version)"
"$bin" --help >/dev/null || fail "--help failed"
for shell in bash zsh fish; do
  case $shell in
    bash) file=$root/usr/share/bash-completion/completions/corvane ;;
    zsh) file=$root/usr/share/zsh/vendor-completions/_corvane ;;
    fish) file=$root/usr/share/fish/vendor_completions.d/corvane.fish ;;
  esac
  cmp -s "$file" <("$bin" completion "$shell") || fail "installed $shell completion is stale"
done
bash -n "$root/usr/share/bash-completion/completions/corvane" || fail "bash completion: syntax"

# The page as man shows it, without overstrike; every flag that a command's
# --help lists must be in it.
page=$(MANWIDTH=250 LC_ALL=C.UTF-8 man -l "$root/usr/share/man/man1/corvane.1.gz" 2>&1 \
  | sed 's/.\x08//g')
grep -q "^NAME" <<<"$page" || fail "man -l shows no page: $page"
commands=$("$bin" --help | sed -n '/^Available Commands:/,/^$/p' | awk 'NR > 1 && NF {print $1}')
[ -n "$commands" ] || fail "no commands in --help"
missing=()
for command in "" $commands; do
  # shellcheck disable=SC2086
  flags=$("$bin" $command --help | grep -oE '^ +(-[a-zA-Z], )?--[a-z0-9-]+' | grep -oE -- '--[a-z0-9-]+')
  for flag in $flags; do
    grep -qF -- "$flag" <<<"$page" || missing+=("corvane $command $flag")
  done
done
[ ${#missing[@]} -eq 0 ] || fail "not in the manual page: ${missing[*]}"
for command in $commands; do
  grep -qE "^ +corvane $command\$" <<<"$page" || fail "the manual page has no section of $command"
done

# The example units, where systemd-analyze can run here. verify reads them in
# a root of their own, with the host's system units, the extracted corvane and
# a stand-in for rsync (verify wants every ExecStart= program to exist); it
# passes only without a complaint (it reports unknown keys but exits 0).
units="$root/usr/share/doc/corvane/examples"
sysroot="$root/sysroot"
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "skipped: systemd-analyze verify of the example units (systemd-analyze is not installed)"
elif [ ! -d /usr/lib/systemd/system ]; then
  echo "skipped: systemd-analyze verify of the example units (no /usr/lib/systemd/system here)"
else
  mkdir -p "$sysroot/usr/lib/systemd" "$sysroot/etc/systemd/system" "$sysroot/usr/bin"
  cp -a /usr/lib/systemd/system "$sysroot/usr/lib/systemd/"
  cp "$bin" "$sysroot/usr/bin/corvane"
  printf '#!/bin/sh\n' >"$sysroot/usr/bin/rsync"
  chmod +x "$sysroot/usr/bin/rsync"
  printf '[Service]\nType=oneshot\nExecStart=/usr/bin/rsync\n' \
    >"$sysroot/etc/systemd/system/corvane-probe.service"
  if ! systemd-analyze verify --man=no --root="$sysroot" corvane-probe.service >/dev/null 2>&1; then
    echo "skipped: systemd-analyze verify of the example units (it cannot run here)"
  else
    cp "$units"/corvane-*.service "$units"/corvane-*.timer "$sysroot/etc/systemd/system/"
    if ! out=$(systemd-analyze verify --man=no --root="$sysroot" corvane-export.service \
      corvane-export.timer corvane-import.service 2>&1) || [ -n "$out" ]; then
      echo "$out" >&2
      fail "systemd-analyze verify complains about the example units"
    fi
    echo "systemd-analyze verify: the example units pass"
  fi
fi

echo "Package $(basename "$deb") checked: $(du -k "$deb" | cut -f1) KiB, Depends: $depends"
