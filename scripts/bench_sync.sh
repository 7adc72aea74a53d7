#!/usr/bin/env bash
# Cache synchronization benchmark: what it costs a client to bring its
# chunks index up to date after other clients wrote to the repository, and
# what the ad-hoc cache of `create --no-cache-sync` costs.
#
#   scripts/bench_sync.sh [options]
#
# In one run it
#  1. installs what is missing and builds vorn in the Release tree of
#     scripts/bench.sh (build-bench/);
#  2. makes (or reuses, see --work) the benchmark tree of make_dataset.sh;
#  3. client A (its own VORN_BASE_DIR) backs the tree up ARCHIVES times
#     (default 100; untimed, except the last re-backup of the unchanged
#     tree, which is the reference "unchanged re-backup");
#  4. client B, which has never seen the repository, opens its cache
#     (`vorn info REPO`): a full rebuild from nothing, in items/s and
#     archives/s;
#  5. client A adds one more archive; client B opens its cache again: the
#     resynchronization with per-archive indexes, which must read only the
#     new archive's metadata object and item stream (the objects fetched are
#     counted from the debug output) and take at most 2x the unchanged
#     re-backup;
#  6. client C, without a cache, backs the tree up with --no-cache-sync
#     (ad-hoc cache), compared with client A's normal incremental backup of
#     the same tree (step 3; target: within 1.5x) and with one that reads
#     every file again (--files-cache=disabled), which is the work the
#     ad-hoc cache cannot avoid (it has no files cache);
#  7. prints the figures and the targets, and writes them as JSON to
#     RESULTS/sync.json.
#
# Options:
#   --archives N       archives in the repository (default 100)
#   --work DIR         working directory (default: a new directory under
#                      ${TMPDIR:-/var/tmp}, removed at the end); the tree in
#                      it is kept and reused by the other benchmark scripts
#   --keep             keep the repository
#   --results DIR      where the JSON goes (default: BUILD/results)
#   --seed N, --scale X, --small-files N   as for scripts/bench_backup.sh
#   --vorn PATH        time this vorn binary instead of building one
#   --no-install       do not install missing packages
#   -h, --help         this text
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD
# shellcheck source=lib/bench_common.sh
source "$SRC/scripts/lib/bench_common.sh"
RUN_RESTIC=0
ARCHIVES=100

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; }

while [ $# -gt 0 ]; do
  common_option "$@"
  if [ "$CONSUMED" -gt 0 ]; then shift "$CONSUMED"; continue; fi
  case $1 in
    --archives) ARCHIVES=$2; shift 2 ;;
    --archives=*) ARCHIVES=${1#*=}; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "unknown option: $1 (see --help)" >&2; exit 2 ;;
  esac
done
check_common_options
RUN_RESTIC=0

prepare_tools
targets=()
[ -z "$VORN" ] && targets+=(vorn)
build_release "${targets[@]}"

make_work_dir sync
run_dirs sync
make_or_reuse_tree
read -r TREE_BYTES TREE_FILES < <(tree_size "$PRISTINE")
echo
echo "== machine: $(nproc) cores, $(uname -r); working directory $WORK"
echo "== tree: $TREE_BYTES bytes in $TREE_FILES regular files; $ARCHIVES archives"
PASS=bench-sync-passphrase
export VORN_PASSPHRASE=$PASS VORN_NEW_PASSPHRASE=$PASS VORN_DISPLAY_PASSPHRASE=no
rm -rf "$WORK/data"
cp -a "$PRISTINE" "$WORK/data"
REPO="$R/repo"
A="$R/home/a" B="$R/home/b" C="$R/home/c"
mkdir -p "$A" "$B" "$C"

as() {  # as CLIENT_HOME COMMAND...: runs vorn as that client in $WORK
  local home=$1
  shift
  (cd "$WORK" && VORN_BASE_DIR=$home "$VORN" "$@")
}

echo
echo "== client A: init and $ARCHIVES backups (untimed but the last)"
as "$A" init --encryption=repokey "$REPO" >"$LOGS/init.log" 2>&1
for i in $(seq 1 $((ARCHIVES - 1))); do
  as "$A" create "$REPO::a$i" data >>"$LOGS/a-creates.log" 2>&1 || [ $? -eq 1 ]
done
ITEMS=$(as "$A" list "$REPO::a1" | wc -l)
measure vorn client-a rebackup "$REPO" env VORN_BASE_DIR="$A" "$VORN" create "$REPO::a$ARCHIVES" data
measure vorn client-a rebackup-nofc "$REPO" env VORN_BASE_DIR="$A" "$VORN" create --files-cache=disabled \
  "$REPO::nofc" data
as "$A" delete "$REPO::nofc" >>"$LOGS/a-creates.log" 2>&1

echo
echo "== client B: full rebuild from nothing, then resynchronization after one more archive"
measure vorn client-b rebuild "$REPO" env VORN_BASE_DIR="$B" "$VORN" --debug info "$REPO"
as "$A" create "$REPO::one-more" data >>"$LOGS/a-creates.log" 2>&1 || [ $? -eq 1 ]
measure vorn client-b resync "$REPO" env VORN_BASE_DIR="$B" "$VORN" --debug info "$REPO"

echo
echo "== client C: create --no-cache-sync into the repository that holds the tree"
measure vorn client-c adhoc "$REPO" env VORN_BASE_DIR="$C" "$VORN" --debug create --no-cache-sync "$REPO::adhoc" data
rm -rf "$WORK/data"

echo
SB_ITEMS=$ITEMS SB_ARCHIVES=$ARCHIVES python3 - "$MEASURES" "$LOGS" "$RESULTS/sync.json" <<'PY'
import json, os, re, sys, time
measures, logs, out = sys.argv[1:4]
items_per_archive = int(os.environ["SB_ITEMS"])
archives = int(os.environ["SB_ARCHIVES"])
runs = {}
with open(measures) as f:
    for line in f:
        tool, config, op, wall, rss, user, sys_, size, load, status = line.rstrip("\n").split("\t")
        runs[op] = {"operation": op, "client": config, "seconds": float(wall),
                    "cpu_seconds": float(user) + float(sys_), "peak_rss_bytes": int(rss) * 1024,
                    "load_before": float(load), "exit_status": int(status)}

def fetched(op):
    """Objects read to build archive indexes: one metadata object per archive
    built, plus the item-stream chunks the debug counters report."""
    path = os.path.join(logs, f"client-b.{op}.log")
    text = open(path, errors="replace").read()
    built = len(re.findall(r"Fetching and building archive index for ", text))
    m = re.search(r"Cache sync: processed .* \((\d+) chunks\) of metadata", text)
    chunks = int(m.group(1)) if m else 0
    cached = len(re.findall(r"Reading cached archive chunk index for ", text))
    return {"archives_built": built, "archives_from_disk": cached, "metadata_objects": built,
            "item_stream_chunks": chunks, "objects_fetched": built + chunks}

MiB = 2**20
print("=" * 96)
print(f"{'operation':16s} {'client':10s} {'wall s':>8s} {'CPU s':>7s} {'peak RSS':>10s} {'load':>5s}")
for r in runs.values():
    print(f"{r['operation']:16s} {r['client']:10s} {r['seconds']:8.2f} {r['cpu_seconds']:7.2f} "
          f"{r['peak_rss_bytes'] / MiB:6.0f} MiB {r['load_before']:5.2f}")
rebuild, resync = fetched("rebuild"), fetched("resync")
total_items = items_per_archive * archives
rb = runs["rebuild"]["seconds"]
print(f"\nfull rebuild: {archives} archives, {total_items} items in {rb:.2f} s: "
      f"{total_items / rb:,.0f} items/s, {archives / rb:,.1f} archives/s; fetched {rebuild['objects_fetched']} objects")
print(f"resync after one archive: built {resync['archives_built']}, read {resync['archives_from_disk']} from disk, "
      f"fetched {resync['objects_fetched']} objects ({resync['item_stream_chunks']} item-stream chunks)")
targets = []
ratio = runs["resync"]["seconds"] / runs["rebackup"]["seconds"]
targets.append({"target": "resync after one new archive at most 2x an unchanged re-backup", "value": ratio,
                "threshold": 2.0, "result": "PASS" if ratio <= 2.0 and resync["archives_built"] == 1 else "FAIL",
                "detail": f"resync {runs['resync']['seconds']:.2f} s, re-backup {runs['rebackup']['seconds']:.2f} s, "
                          f"{resync['archives_built']} archive(s) fetched"})
adhoc = runs["adhoc"]["seconds"]
for ref, what in (("rebackup", "normal incremental backup (files cache)"),
                  ("rebackup-nofc", "incremental backup reading every file (files cache disabled)")):
    ratio = adhoc / runs[ref]["seconds"]
    targets.append({"target": f"create --no-cache-sync within 1.5x of a {what}", "value": ratio, "threshold": 1.5,
                    "result": "PASS" if ratio <= 1.5 else "FAIL",
                    "detail": f"ad-hoc {adhoc:.2f} s, {ref} {runs[ref]['seconds']:.2f} s ({ratio:.2f}x)"})
print("\ntargets:")
for t in targets:
    print(f"  {t['result']}  {t['target']:86s} {t['detail']}")
with open(out, "w") as f:
    json.dump({"date": time.strftime("%Y-%m-%dT%H:%M:%S"), "archives": archives,
               "items_per_archive": items_per_archive, "runs": list(runs.values()),
               "rebuild": rebuild, "resync": resync, "targets": targets}, f, indent=2)
print(f"\nJSON: {out}")
PY
