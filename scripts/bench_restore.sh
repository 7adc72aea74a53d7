#!/usr/bin/env bash
# End-to-end benchmark of getting data back and managing archives: `vorn
# extract` against `restic restore` (0.14) and `cp -a`, `vorn list` of an
# archive with many items, and `vorn prune` + `vorn compact` over many
# archives.
#
#   scripts/bench_restore.sh [options]
#
# In one run it
#  1. installs what is missing and builds vorn in the Release tree of
#     scripts/bench.sh (build-bench/);
#  2. makes (or reuses, see --work) the benchmark tree of make_dataset.sh;
#  3. times `cp -a` of the tree followed by `sync`;
#  4. backs the tree up with vorn (repokey-blake2, then repokey) and times
#     `vorn extract` into an empty directory, alone and followed by `sync`;
#     the result is compared with the tree (diff -r);
#  5. backs it up with restic and times `restic restore` with GOMAXPROCS=1
#     and with the default;
#     steps 3-5 run --runs times each and count with their median, as
#     single runs of a virtual machine vary by a third and more;
#  6. times `vorn list` of an archive of --list-items empty files;
#  7. makes --archives archives, one per day, each after changing a few
#     files, and times `vorn prune --keep-daily 7 --keep-weekly 4` and the
#     `vorn compact` after it (only when this vorn has `prune`);
#  8. prints the figures and the targets, and writes them as JSON to
#     RESULTS/restore.json.
#
# Options:
#   --work DIR         working directory (default: a new directory under
#                      ${TMPDIR:-/var/tmp}, removed at the end); the tree in
#                      it is kept and reused by scripts/bench_backup.sh too
#   --keep             keep the repositories and restored trees
#   --results DIR      where the JSON goes (default: BUILD/results)
#   --seed N, --scale X, --small-files N   as for scripts/bench_backup.sh
#   --list-items N     items of the listed archive (default 100000)
#   --archives N       archives for prune + compact (default 50)
#   --runs N           timed runs of each copy, extract and restore
#                      (default 3; the median counts)
#   --vorn PATH        time this vorn binary instead of building one
#   --skip-restic      leave restic out
#   --no-install       do not install missing packages
#   -h, --help         this text
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD
# shellcheck source=lib/bench_common.sh
source "$SRC/scripts/lib/bench_common.sh"

LIST_ITEMS=100000
ARCHIVES=50
RUNS=3

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; }

while [ $# -gt 0 ]; do
  common_option "$@"
  if [ "$CONSUMED" -gt 0 ]; then shift "$CONSUMED"; continue; fi
  case $1 in
    --list-items) LIST_ITEMS=$2; shift 2 ;;
    --archives) ARCHIVES=$2; shift 2 ;;
    --runs) RUNS=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "unknown option: $1 (see --help)" >&2; exit 2 ;;
  esac
done
check_common_options
for n in "$LIST_ITEMS" "$ARCHIVES" "$RUNS"; do
  case $n in ''|*[!0-9]*) echo "--list-items, --archives and --runs take numbers" >&2; exit 2 ;; esac
done
[ "$RUNS" -ge 1 ] || { echo "--runs must be at least 1" >&2; exit 2; }

# ---------------------------------------------------------------------------
# 1. What the benchmark needs
# ---------------------------------------------------------------------------

prepare_tools diffutils

targets=()
[ -z "$VORN" ] && targets+=(vorn)
build_release "${targets[@]}"
"$VORN" extract --help >/dev/null 2>&1 || { echo "this vorn has no working 'extract' command" >&2; exit 2; }
HAVE_PRUNE=0
"$VORN" prune --help >/dev/null 2>&1 && "$VORN" compact --help >/dev/null 2>&1 && HAVE_PRUNE=1

# ---------------------------------------------------------------------------
# 2. The working directory and the tree
# ---------------------------------------------------------------------------

make_work_dir restore
run_dirs restore

make_or_reuse_tree
read -r TREE_BYTES TREE_FILES < <(tree_size "$PRISTINE")
echo
echo "== machine: $(nproc) cores, $(uname -r); working directory $WORK"
echo "== tree: $TREE_BYTES bytes in $TREE_FILES regular files; the tree is read once before the runs (warm cache)"
warm_read "$PRISTINE" >/dev/null
PASS=bench-restore-passphrase
export VORN_PASSPHRASE=$PASS VORN_NEW_PASSPHRASE=$PASS VORN_DISPLAY_PASSPHRASE=no
export VORN_BASE_DIR="$R/home/vorn" RESTIC_PASSWORD=$PASS RESTIC_CACHE_DIR="$R/home/restic-cache"

# The backups read the tree under the name "data", so every tool restores
# data/... below its target.
rm -rf "$WORK/data"
cp -a "$PRISTINE" "$WORK/data"

# ---------------------------------------------------------------------------
# 3. cp -a + sync
# ---------------------------------------------------------------------------

echo
echo "== cp -a of the tree, then sync"
for _ in $(seq "$RUNS"); do
  measure cp cp-a copy "$R/cp" bash -c "cp -a data '$R/cp' && sync"
  rm -rf "$R/cp"
done

# ---------------------------------------------------------------------------
# 4. vorn extract
# ---------------------------------------------------------------------------

for mode in repokey-blake2 repokey; do
  echo
  echo "== vorn ($mode): create (untimed), extract"
  (cd "$WORK" && "$VORN" init --encryption=$mode "$R/vorn-$mode") >"$LOGS/vorn-$mode.init.log" 2>&1
  (cd "$WORK" && "$VORN" create "$R/vorn-$mode::a" data) >"$LOGS/vorn-$mode.create.log" 2>&1 || [ $? -eq 1 ]
  for run in $(seq "$RUNS"); do
    [ "$run" -eq 1 ] || rm -rf "$R/vorn-x1" "$R/vorn-x2"
    mkdir -p "$R/vorn-x1" "$R/vorn-x2"
    measure vorn "vorn-$mode" extract "$R/vorn-x1" bash -c "cd '$R/vorn-x1' && '$VORN' extract '$R/vorn-$mode::a'"
    measure vorn "vorn-$mode" extract+sync "$R/vorn-x2" \
      bash -c "cd '$R/vorn-x2' && '$VORN' extract '$R/vorn-$mode::a' && sync"
  done
  if diff -r --no-dereference "$WORK/data" "$R/vorn-x1/data" >"$LOGS/vorn-$mode.diff.log" 2>&1; then
    echo "   extracted tree equals the original (diff -r)"
  else
    echo "   EXTRACTED TREE DIFFERS from the original, see $LOGS/vorn-$mode.diff.log"
  fi
  rm -rf "$R/vorn-x1" "$R/vorn-x2"
  [ "$mode" = repokey-blake2 ] || rm -rf "$R/vorn-$mode"
done

# ---------------------------------------------------------------------------
# 5. restic restore
# ---------------------------------------------------------------------------

RESTIC_VERSION=""
if [ "$RUN_RESTIC" -eq 1 ]; then
  RESTIC_VERSION=$("$RESTIC" version | head -n 1)
  echo
  echo "== restic: backup (untimed), restore with GOMAXPROCS=1 and with the default"
  (cd "$WORK" && "$RESTIC" -r "$R/restic-repo" init && "$RESTIC" -r "$R/restic-repo" backup data) \
    >"$LOGS/restic.backup.log" 2>&1 || [ $? -eq 3 ]
  for _ in $(seq "$RUNS"); do
    for procs in 1 ""; do
      config=restic-default
      [ -n "$procs" ] && config=restic-1core
      rm -rf "$R/restic-x"
      mkdir -p "$R/restic-x"
      measure restic "$config" restore "$R/restic-x" env ${procs:+GOMAXPROCS=$procs} \
        "$RESTIC" -r "$R/restic-repo" restore latest --target "$R/restic-x"
    done
  done
  rm -rf "$R/restic-x"
fi
rm -rf "$WORK/data"

# ---------------------------------------------------------------------------
# 6. vorn list of an archive with many items
# ---------------------------------------------------------------------------

echo
echo "== vorn list of an archive with $LIST_ITEMS items"
python3 - "$R/many" "$LIST_ITEMS" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(root, f"d{i // 1000:04d}")
    if i % 1000 == 0:
        os.makedirs(d, exist_ok=True)
    open(os.path.join(d, f"file-{i:07d}"), "w").close()
PY
(cd "$R" && "$VORN" create "$R/vorn-repokey-blake2::many" many) >"$LOGS/vorn.create-many.log" 2>&1 || [ $? -eq 1 ]
ITEMS=$(( LIST_ITEMS + (LIST_ITEMS + 999) / 1000 + 1 ))
measure vorn vorn list "$R/vorn-repokey-blake2" \
  bash -c "'$VORN' list '$R/vorn-repokey-blake2::many' >'$R/list.out'"
LISTED=$(wc -l <"$R/list.out")
echo "   $LISTED lines listed ($ITEMS items in the archive)"
rm -rf "$R/many" "$R/list.out"

# ---------------------------------------------------------------------------
# 7. prune + compact of many archives
# ---------------------------------------------------------------------------

if [ "$HAVE_PRUNE" -eq 1 ]; then
  echo
  echo "== $ARCHIVES archives one day apart, then prune --keep-daily 7 --keep-weekly 4 and compact"
  mkdir -p "$R/small"
  cp -a "$PRISTINE/small/." "$R/small/" 2>/dev/null || true
  (cd "$WORK" && "$VORN" init --encryption=repokey-blake2 "$R/prune-repo") >"$LOGS/prune.init.log" 2>&1
  for i in $(seq 1 "$ARCHIVES"); do
    # A few MiB of new data per archive, so that pruning frees space.
    head -c $((2 * 1048576)) /dev/urandom >"$R/small/changing-$((i % 5)).bin"
    ts=$(date -u -d "2026-01-01 +$i days" +%Y-%m-%dT12:00:00)
    (cd "$R" && "$VORN" create --timestamp "$ts" "$R/prune-repo::a-$i" small) >>"$LOGS/prune.create.log" 2>&1 ||
      [ $? -eq 1 ]
  done
  measure vorn vorn prune "$R/prune-repo" "$VORN" prune --keep-daily 7 --keep-weekly 4 "$R/prune-repo"
  measure vorn vorn compact "$R/prune-repo" "$VORN" compact "$R/prune-repo"
else
  echo
  echo "== this vorn has no 'prune' command yet: prune + compact left out"
fi

# ---------------------------------------------------------------------------
# 8. Table, targets and JSON
# ---------------------------------------------------------------------------

echo
BR_TREE_BYTES=$TREE_BYTES BR_TREE_FILES=$TREE_FILES BR_ITEMS=$ITEMS BR_ARCHIVES=$ARCHIVES \
BR_RESTIC_VERSION=$RESTIC_VERSION BR_VORN_VERSION=$("$VORN" --version 2>/dev/null | head -n 1) \
python3 - "$MEASURES" "$RESULTS/restore.json" <<'PY'
import json, os, sys, time
measures, out = sys.argv[1], sys.argv[2]
env = os.environ
tree_bytes, items = int(env["BR_TREE_BYTES"]), int(env["BR_ITEMS"])
samples = {}
with open(measures) as f:
    for line in f:
        tool, config, op, wall, rss, user, sys_, size, load, status = line.rstrip("\n").split("\t")
        samples.setdefault((config, op), []).append(
            {"tool": tool, "config": config, "operation": op, "seconds": float(wall),
             "cpu_seconds": float(user) + float(sys_), "peak_rss_bytes": int(rss) * 1024,
             "size_bytes": int(size), "load_before": float(load), "exit_status": int(status)})
# Each operation counts with its median run (by wall time); the table also
# shows the fastest and the slowest.
runs = {}
for key, rs in samples.items():
    ordered = sorted(rs, key=lambda r: r["seconds"])
    median = dict(ordered[(len(ordered) - 1) // 2])
    median["runs"] = len(ordered)
    median["all_seconds"] = [r["seconds"] for r in rs]
    median["peak_rss_bytes"] = max(r["peak_rss_bytes"] for r in rs)
    runs[key] = median
def get(config, op):
    return runs.get((config, op))
MB, MiB = 1e6, 2**20
print("=" * 96)
print(f"tree: {tree_bytes / MB:,.1f} MB in {int(env['BR_TREE_FILES']):,} regular files; warm page cache")
print(f"vorn: {env['BR_VORN_VERSION']}" + (f"; restic: {env['BR_RESTIC_VERSION']}" if env["BR_RESTIC_VERSION"] else ""))
print()
print(f"{'run':20s} {'operation':12s} {'wall s':>8s} {'MB/s':>8s} {'CPU s':>7s} {'peak RSS':>10s} {'load':>5s}"
      f"  {'runs (min-max s)':s}")
for r in runs.values():
    moved = r["operation"] in ("copy", "extract", "extract+sync", "restore")
    rate = f"{tree_bytes / r['seconds'] / MB:8.1f}" if moved else f"{'':8s}"
    spread = f"{r['runs']} ({min(r['all_seconds']):.2f}-{max(r['all_seconds']):.2f})" if r["runs"] > 1 else "1"
    print(f"{r['config']:20s} {r['operation']:12s} {r['seconds']:8.2f} {rate} {r['cpu_seconds']:7.2f} "
          f"{r['peak_rss_bytes'] / MiB:6.0f} MiB {r['load_before']:5.2f}  {spread}")
print("(wall s, CPU s: the median run; peak RSS: the highest)")
lst = get("vorn", "list")
if lst:
    print(f"\nvorn list: {items:,} items in {lst['seconds']:.2f} s = {items / lst['seconds']:,.0f} items/s")
pr, co = get("vorn", "prune"), get("vorn", "compact")  # config "vorn": the small repositories
if pr and co:
    print(f"prune + compact of {env['BR_ARCHIVES']} archives: {pr['seconds']:.2f} s + {co['seconds']:.2f} s "
          f"= {pr['seconds'] + co['seconds']:.2f} s")
busy = [r for rs in samples.values() for r in rs if r["load_before"] > 0.7]
if busy:
    print(f"note: {len(busy)} of {sum(len(rs) for rs in samples.values())} runs started on a busy machine "
          f"(load above 0.7): times are upper bounds")
targets = []
cp, rd = get("cp-a", "copy"), get("restic-default", "restore")
for mode in ("repokey-blake2", "repokey"):
    x, xs = get(f"vorn-{mode}", "extract"), get(f"vorn-{mode}", "extract+sync")
    if x and rd:
        targets.append({"target": "extract faster than restic restore with all cores", "mode": mode,
                        "value": rd["seconds"] / x["seconds"], "threshold": 1.0,
                        "result": "PASS" if x["seconds"] < rd["seconds"] else "FAIL",
                        "detail": f"vorn {x['seconds']:.2f} s, restic {rd['seconds']:.2f} s"})
    if xs and cp:
        ratio = xs["seconds"] / cp["seconds"]
        targets.append({"target": "extract + sync within 2x of cp -a + sync", "mode": mode, "value": ratio,
                        "threshold": 2.0, "result": "PASS" if ratio <= 2.0 else "FAIL",
                        "detail": f"vorn {xs['seconds']:.2f} s, cp -a {cp['seconds']:.2f} s"})
if targets:
    print("\ntargets:")
    for t in targets:
        print(f"  {t['result']}  {t['target']:50s} {t['mode']:15s} {t['detail']}")
with open(out, "w") as f:
    json.dump({"date": time.strftime("%Y-%m-%dT%H:%M:%S"), "tree_bytes": tree_bytes, "list_items": items,
               "runs": list(runs.values()), "targets": targets}, f, indent=2)
print(f"\nJSON: {out}")
PY
