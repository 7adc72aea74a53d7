#!/usr/bin/env bash
# Memory of one item with millions of chunks: a sparse disk image cut into
# fixed blocks goes through `vorn create`, `list`, `extract --sparse` and
# `check`; for each the peak resident size is printed, and what it costs
# per chunk above a run on a tiny archive. A chunk-list entry takes 45
# bytes when stored; readers should stay close to that.
#
#   scripts/bench_large_item.sh [--vorn PATH] [--size BYTES] [--block BYTES] [--work DIR]
#
#   --vorn PATH    the vorn binary (default: build-bench/vorn, else vorn on PATH)
#   --size BYTES   size of the sparse image (default 6979321856, 6.5 GiB)
#   --block BYTES  fixed chunker block size (default 4096)
#   --work DIR     working directory (default: a new one under
#                  ${TMPDIR:-/var/tmp}, removed at the end)
set -euo pipefail

vorn=""
size=6979321856
block=4096
work=""
while [ $# -gt 0 ]; do
  case "$1" in
    --vorn) vorn=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --block) block=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
here=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "$vorn" ]; then
  if [ -x "$here/build-bench/vorn" ]; then vorn=$here/build-bench/vorn; else vorn=$(command -v vorn); fi
fi
cleanup=""
if [ -z "$work" ]; then
  work=$(mktemp -d "${TMPDIR:-/var/tmp}/vorn-large-item.XXXXXX")
  cleanup=$work
fi
trap '[ -n "$cleanup" ] && rm -rf "$cleanup"' EXIT

mkdir -p "$work"
cd "$work"
rm -rf repo home src out tiny
mkdir -p src out tiny
export VORN_BASE_DIR=$work/home VORN_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes VORN_CHECK_I_KNOW_WHAT_I_AM_DOING=YES
printf 'boot sector' > src/disk.img
truncate -s "$size" src/disk.img
printf 'the end' >> src/disk.img
echo tiny > tiny/f
"$vorn" init --encryption none repo

# Runs a command and prints its peak resident size in KiB.
peak() {
  local log
  log=$(mktemp)
  /usr/bin/time -f '%M' -o "$log" "$@" > /dev/null
  cat "$log"
  rm -f "$log"
}

base=$(peak "$vorn" create repo::tiny tiny)
create=$(peak "$vorn" create --sparse --chunker-params "fixed,$block" repo::img src)
chunks=$("$vorn" list --format '{num_chunks}{NL}' repo::img src/disk.img)
list=$(peak "$vorn" list --format '{path} {size} {num_chunks}{NL}' repo::img)
extract=$(cd out && peak "$vorn" extract --sparse ../repo::img)
cmp src/disk.img out/src/disk.img
check=$(peak "$vorn" check repo)

echo "image: $size bytes in blocks of $block: $chunks chunks in one item"
printf '%-8s %12s %16s\n' command "peak RSS KiB" "bytes per chunk"
for c in create list extract check; do
  kib=${!c}
  printf '%-8s %12d %16d\n' "$c" "$kib" $(( (kib - base) * 1024 / chunks ))
done
printf '%-8s %12d\n' baseline "$base"
