#!/usr/bin/env bash
# Installs a build into a fresh prefix and checks that the installed program
# is complete and finds its data files there (not in the build or source
# tree). Usage: check_install.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
prefix=$(mktemp -d "${TMPDIR:-/tmp}/vorn-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix/usr" >/dev/null
bin=$prefix/usr/bin
data=$prefix/usr/share/vorn
[ -x "$bin/vorn" ] || fail "no executable $bin/vorn"
[ -L "$bin/vornfs" ] || fail "$bin/vornfs is not a symbolic link"
[ "$(readlink "$bin/vornfs")" = vorn ] || fail "$bin/vornfs does not point to vorn"
grep -q '</textarea>' "$data/paperkey.html" || fail "no key export template in $data"


# Manual pages for the program and every command, and the bash completion.
man=$prefix/usr/share/man/man1
for page in vorn vorn-create vorn-help vorn-patterns; do
  [ -f "$man/$page.1" ] || fail "no manual page $man/$page.1"
done
MANWIDTH=80 man -l "$man/vorn-create.1" 2>/dev/null | grep -q 'vorn-create - Create new archive' ||
  fail "manual page vorn-create.1 does not render"
completion=$prefix/usr/share/bash-completion/completions/vorn
[ -f "$completion" ] || fail "no bash completion $completion"
bash --norc --noprofile -c 'source "$1" && complete -p vorn' _ "$completion" >/dev/null ||
  fail "the bash completion does not register for vorn"

export VORN_SELFTEST=disabled VORN_BASE_DIR=$prefix/home
info=$("$bin/vorn" debug info)
grep -qxF "Data directory: $data" <<<"$info" || fail "installed vorn does not use $data: $(grep 'Data directory' <<<"$info")"
"$bin/vorn" --version >/dev/null || fail "installed vorn does not run"

# The key export page is built from the installed template.
VORN_PASSPHRASE= "$bin/vorn" init -e repokey "$prefix/repo" 2>/dev/null || fail "installed vorn cannot init"
"$bin/vorn" key export --qr-html "$prefix/repo" "$prefix/key.html" || fail "installed vorn cannot export the key page"
grep -q '<svg ' "$prefix/key.html" || fail "the exported key page has no QR code"
rm -rf "$prefix/repo" "$prefix/key.html"

# Moved as a whole, the installation still finds its own files.
mv "$prefix/usr" "$prefix/moved"
info=$("$prefix/moved/bin/vorn" debug info)
grep -qxF "Data directory: $prefix/moved/share/vorn" <<<"$info" ||
  fail "moved installation does not use its own data: $(grep 'Data directory' <<<"$info")"
echo "install OK"
