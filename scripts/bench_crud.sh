#!/usr/bin/env bash
# `vorn benchmark crud` on a fresh local repository: builds vorn in a
# Release tree, makes a repository (repokey-blake2) in a scratch directory,
# runs the benchmark there and prints its lines and the total time.
#
#   scripts/bench_crud.sh [--quick] [--work DIR] [--encryption MODE]
#
#   --quick            the two one-byte test sets only (_VORN_BENCHMARK_CRUD_TEST)
#   --work DIR         scratch directory for repository, cache and input data
#                      (default: a new directory under ${TMPDIR:-/var/tmp},
#                      removed at the end); the default sets need about 1 GB
#                      of free space there at a time
#   --encryption MODE  init mode of the repository (default repokey-blake2)
#
# Environment: VORN_BENCH_BUILD_DIR (default build-release), VORN_BENCH_JOBS.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${VORN_BENCH_BUILD_DIR:-build-release}
JOBS=${VORN_BENCH_JOBS:-4}
WORK=
QUICK=
ENCRYPTION=repokey-blake2
while [ $# -gt 0 ]; do
  case $1 in
    --quick) QUICK=1 ;;
    --work) WORK=$2; shift ;;
    --encryption) ENCRYPTION=$2; shift ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_TESTS=OFF -DVORN_SANITIZE=OFF >/dev/null
ninja -C "$BUILD" -j"$JOBS" vorn >/dev/null
VORN=$PWD/$BUILD/vorn

if [ -z "$WORK" ]; then
  WORK=$(mktemp -d "${TMPDIR:-/var/tmp}/vorn-bench-crud.XXXXXX")
  trap 'rm -rf "$WORK"' EXIT
fi
mkdir -p "$WORK/data"
export VORN_BASE_DIR=$WORK/home VORN_PASSPHRASE=bench VORN_NEW_PASSPHRASE=bench
rm -rf "$WORK/repo" "$WORK/home"
"$VORN" init -e "$ENCRYPTION" "$WORK/repo" 2>/dev/null
[ -n "$QUICK" ] && export _VORN_BENCHMARK_CRUD_TEST=1

echo "== vorn benchmark crud (${ENCRYPTION}, $(nproc) cores, $(df -h "$WORK" | awk 'NR==2 {print $1 ", " $4 " free"}'))"
start=$(date +%s.%N)
"$VORN" benchmark crud "$WORK/repo" "$WORK/data"
end=$(date +%s.%N)
awk -v s="$start" -v e="$end" 'BEGIN { printf "total: %.1f s\n", e - s }'
