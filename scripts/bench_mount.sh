#!/usr/bin/env bash
# Benchmark of browsing backups through `vorn mount`, side by side with
# `vorn list`, `vorn extract` and `restic mount` on the same data.
#
#   scripts/bench_mount.sh [options]
#
# In one run it
#  1. installs what is missing and builds vorn in the Release tree of
#     scripts/bench.sh (build-bench/);
#  2. makes (or reuses, see --work) the benchmark tree of make_dataset.sh
#     and backs it up with vorn (repokey-blake2) and restic (untimed);
#  3. times `vorn list` of the archive, `vorn extract` of it and
#     `vorn extract --stdout` of its largest file of random data;
#  4. mounts the archive (`vorn mount -f`) and times the first `ls -lR`,
#     `cat` of the largest file and `cp -a` of the whole tree, and compares
#     the copy with the original (diff -r);
#  5. does the same with `restic mount` (unless --skip-restic);
#  6. adds archives up to --archives (each one run of `vorn create` of the
#     unchanged tree), mounts the repository, times mounting plus listing
#     the root, then `ls -lR` of the whole mount, and reports the peak RSS
#     of the mount process with the bytes per item;
#  7. prints the figures next to the targets.
#
# Options:
#   --work DIR, --keep, --results DIR, --seed N, --scale X, --small-files N,
#   --vorn PATH, --skip-restic, --no-install   as for scripts/bench_restore.sh
#   --archives N    archives of the repository mount (default 100)
#   --cores LIST    run every timed command and the mount processes on these
#                   CPUs only (taskset -c LIST), e.g. 10,11
#   -h, --help      this text
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD
# shellcheck source=lib/bench_common.sh
source "$SRC/scripts/lib/bench_common.sh"

ARCHIVES=100
CORES=

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; }

while [ $# -gt 0 ]; do
  common_option "$@"
  if [ "$CONSUMED" -gt 0 ]; then shift "$CONSUMED"; continue; fi
  case $1 in
    --archives) ARCHIVES=$2; shift 2 ;;
    --cores) CORES=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "unknown option: $1 (see --help)" >&2; exit 2 ;;
  esac
done
check_common_options
case $ARCHIVES in ''|*[!0-9]*) echo "--archives takes a number" >&2; exit 2 ;; esac
[ "$ARCHIVES" -ge 1 ] || { echo "--archives must be at least 1" >&2; exit 2; }
# PIN: the command prefix that keeps a process on --cores.
PIN=()
if [ -n "$CORES" ]; then
  taskset -c "$CORES" true 2>/dev/null || { echo "--cores: not a usable CPU list: $CORES" >&2; exit 2; }
  PIN=(taskset -c "$CORES")
fi

prepare_tools diffutils fuse3 util-linux
targets=()
[ -z "$VORN" ] && targets+=(vorn)
build_release "${targets[@]}"
[ -r /dev/fuse ] || { echo "no FUSE device (/dev/fuse)" >&2; exit 2; }

make_work_dir mount
run_dirs mount
MOUNTED=()
unmount_all() {
  local m
  for m in "${MOUNTED[@]}"; do
    mountpoint -q "$m" 2>/dev/null && { fusermount3 -u "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; }
  done
  cleanup_run_dirs
}
trap unmount_all EXIT

make_or_reuse_tree
read -r TREE_BYTES TREE_FILES < <(tree_size "$PRISTINE")
echo
echo "== machine: $(nproc) cores, $(uname -r); working directory $WORK"
echo "== tree: $TREE_BYTES bytes in $TREE_FILES regular files"
warm_read "$PRISTINE" >/dev/null
PASS=bench-mount-passphrase
export VORN_PASSPHRASE=$PASS VORN_NEW_PASSPHRASE=$PASS VORN_DISPLAY_PASSPHRASE=no
export VORN_BASE_DIR="$R/home/vorn" RESTIC_PASSWORD=$PASS RESTIC_CACHE_DIR="$R/home/restic-cache"
rm -rf "$WORK/data"
cp -a "$PRISTINE" "$WORK/data"
# The largest file of incompressible data (the 200 MiB one of the dataset).
BIG=$(cd "$WORK" && find data/random -type f -printf '%s %p\n' | sort -n | tail -n 1 | cut -d' ' -f2-)
BIG_BYTES=$(stat -c %s "$WORK/$BIG")
echo "== largest file: $BIG ($BIG_BYTES bytes)"

# Seconds since the epoch with fractions.
now() { date +%s.%N; }
# wall SECONDS-VARIABLE COMMAND...: runs COMMAND in $WORK, output to the log.
wall() {
  local var=$1 t0 t1
  shift
  t0=$(now)
  (cd "$WORK" && "${PIN[@]}" "$@") >>"$LOGS/commands.log" 2>&1
  t1=$(now)
  printf -v "$var" '%.3f' "$(echo "$t1 - $t0" | bc -l)"
}
# wait_mounted DIR PID: until DIR is a mount point (60 s at most, or until
# the process PID ended).
wait_mounted() {
  local i
  for i in $(seq 3000); do
    mountpoint -q "$1" && return 0
    kill -0 "$2" 2>/dev/null || { echo "mount process ended early" >&2; return 1; }
    sleep 0.02
  done
  echo "not mounted after 60 s: $1" >&2
  return 1
}
peak_rss_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
mbps() { echo "$1 / $2 / 1000000" | bc -l; }

REPO="$R/vorn-repo"
(cd "$WORK" && "$VORN" init --encryption=repokey-blake2 "$REPO") >"$LOGS/init.log" 2>&1
(cd "$WORK" && "$VORN" create "$REPO::a1" data) >"$LOGS/create.log" 2>&1 || [ $? -eq 1 ]

echo
echo "== vorn list / extract"
wall T_LIST bash -c "'$VORN' list '$REPO::a1' >/dev/null"
mkdir -p "$R/x"
wall T_EXTRACT bash -c "cd '$R/x' && '$VORN' extract '$REPO::a1' && sync"
rm -rf "$R/x"
wall T_STDOUT bash -c "'$VORN' extract --stdout '$REPO::a1' '$BIG' >/dev/null"
printf '   list %.2f s, extract (+sync) %.2f s, extract --stdout of the largest file %.2f s (%.0f MB/s)\n' \
  "$T_LIST" "$T_EXTRACT" "$T_STDOUT" "$(mbps "$BIG_BYTES" "$T_STDOUT")"

echo
echo "== vorn mount of the archive"
MNT="$R/mnt"
mkdir -p "$MNT"
MOUNTED+=("$MNT")
"${PIN[@]}" "$VORN" mount -f "$REPO::a1" "$MNT" >"$LOGS/mount-archive.log" 2>&1 &
MPID=$!
wait_mounted "$MNT" "$MPID"
wall T_LSR bash -c "ls -lR '$MNT' >/dev/null"
wall T_CAT bash -c "cat '$MNT/$BIG' >/dev/null"
mkdir -p "$R/cp"
wall T_CP bash -c "cp -a '$MNT/data' '$R/cp/' && sync"
if diff -r --no-dereference "$WORK/data" "$R/cp/data" >"$LOGS/mount-copy.diff.log" 2>&1; then SAME=yes; else SAME=NO; fi
rm -rf "$R/cp"
fusermount3 -u "$MNT"
wait "$MPID" || true
printf '   first ls -lR %.2f s (%.2fx list), cat %.2f s (%.0f MB/s, %.0f%% of extract --stdout), cp -a (+sync) %.2f s (%.2fx extract); copy equals the original: %s\n' \
  "$T_LSR" "$(echo "$T_LSR / $T_LIST" | bc -l)" "$T_CAT" "$(mbps "$BIG_BYTES" "$T_CAT")" \
  "$(echo "100 * $T_STDOUT / $T_CAT" | bc -l)" "$T_CP" "$(echo "$T_CP / $T_EXTRACT" | bc -l)" "$SAME"

if [ "$RUN_RESTIC" -eq 1 ]; then
  echo
  echo "== restic mount ($("$RESTIC" version | head -n 1))"
  (cd "$WORK" && "$RESTIC" -r "$R/restic-repo" init && "$RESTIC" -r "$R/restic-repo" backup data) \
    >"$LOGS/restic.backup.log" 2>&1 || [ $? -eq 3 ]
  RMNT="$R/rmnt"
  mkdir -p "$RMNT"
  MOUNTED+=("$RMNT")
  "${PIN[@]}" "$RESTIC" -r "$R/restic-repo" mount "$RMNT" >"$LOGS/restic-mount.log" 2>&1 &
  RPID=$!
  wait_mounted "$RMNT" "$RPID"
  RDIR=$(ls -d "$RMNT"/snapshots/*/ | grep -v latest | head -n 1)
  wall R_LSR bash -c "ls -lR '$RDIR' >/dev/null"
  wall R_CAT bash -c "cat '$RDIR/$BIG' >/dev/null"
  fusermount3 -u "$RMNT"
  wait "$RPID" || true
  printf '   first ls -lR %.2f s, cat %.2f s (%.0f MB/s)\n' "$R_LSR" "$R_CAT" "$(mbps "$BIG_BYTES" "$R_CAT")"
fi

echo
echo "== repository mount of $ARCHIVES archives"
for i in $(seq 2 "$ARCHIVES"); do
  (cd "$WORK" && "$VORN" create "$REPO::a$i" data) >>"$LOGS/create-more.log" 2>&1 || [ $? -eq 1 ]
done
ITEMS_PER_ARCHIVE=$("$VORN" list "$REPO::a1" | wc -l)
t0=$(now)
"${PIN[@]}" "$VORN" mount -f "$REPO" "$MNT" >"$LOGS/mount-repo.log" 2>&1 &
MPID=$!
wait_mounted "$MNT" "$MPID"
"${PIN[@]}" ls "$MNT" >/dev/null
t1=$(now)
T_ROOT=$(echo "$t1 - $t0" | bc -l)
wall T_REPO_LSR bash -c "ls -lR '$MNT' >/dev/null"
RSS=$(peak_rss_kib "$MPID")
# What is resident at the end: anonymous memory (the mount's own data) and
# mapped files (the program and its libraries).
read -r RSS_ANON RSS_FILE < <(awk '/^RssAnon:/ { a = $2 } /^RssFile:/ { f = $2 } END { print a, f }' "/proc/$MPID/status")
fusermount3 -u "$MNT"
wait "$MPID" || true
ITEMS=$((ITEMS_PER_ARCHIVE * ARCHIVES))
printf '   mount + ls of the root %.2f s; ls -lR of all %s items %.1f s; peak RSS %.0f MiB = %.0f bytes per item (the item table needs 9 bytes per item)\n' \
  "$T_ROOT" "$ITEMS" "$T_REPO_LSR" "$(echo "$RSS / 1024" | bc -l)" "$(echo "$RSS * 1024 / $ITEMS" | bc -l)"
printf '   resident at the end: %.0f MiB anonymous (%.1f bytes per item), %.0f MiB of mapped files\n' \
  "$(echo "$RSS_ANON / 1024" | bc -l)" "$(echo "$RSS_ANON * 1024 / $ITEMS" | bc -l)" "$(echo "$RSS_FILE / 1024" | bc -l)"

echo
echo "== targets: mount + root listing < 0.5 s with 100 archives; first ls -lR <= 2x list and faster than restic;"
echo "   cat >= 70% of extract --stdout and faster than restic; cp -a <= 2.5x extract"
