#!/usr/bin/env bash
# Benchmark of `vorn diff`: two archives of the benchmark tree, before and
# after the 5% edits of edit_dataset.sh, made with the same chunker
# parameters, compared with `vorn diff`, side by side with `vorn list` of
# both archives (the work diff cannot avoid: reading both item streams).
#
#   scripts/bench_diff.sh [options]
#
# In one run it
#  1. installs what is missing and builds vorn in the Release tree of
#     scripts/bench.sh (build-bench/);
#  2. makes (or reuses, see --work) the tree of make_dataset.sh and a copy
#     of it changed by edit_dataset.sh;
#  3. backs both up into one repository (repokey-blake2; untimed) as the
#     archives "before" and "after" of the same path;
#  4. times `vorn list` of both archives (one after the other) and `vorn
#     diff before after`, --runs times each, alternating; the median counts;
#  5. runs each once more under strace and adds up the bytes read from the
#     repository's segment files: diff must read no more than the two
#     listings (no data chunk), and diff --json-lines reports how many paths
#     changed;
#  6. prints the figures and the target (diff within 1.5x of the listings)
#     and writes them as JSON to RESULTS/diff.json.
#
# Options:
#   --work DIR         working directory (default: a new directory under
#                      ${TMPDIR:-/var/tmp}, removed at the end); the tree in
#                      it is kept and reused by the other benchmarks
#   --keep             keep the repository and the edited tree
#   --results DIR      where the JSON goes (default: BUILD/results)
#   --seed N, --scale X, --small-files N   the size of the tree, as for
#                      scripts/bench_backup.sh (SCALE=0.05 SMALL_FILES=2000
#                      is the quick variant)
#   --runs N           timed runs of each command (default 3)
#   --vorn PATH        time this vorn binary instead of building one
#   --no-install       do not install missing packages
#   -h, --help         this text
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD
# shellcheck source=lib/bench_common.sh
source "$SRC/scripts/lib/bench_common.sh"

RUNS=3
RUN_RESTIC=0

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; }

while [ $# -gt 0 ]; do
  common_option "$@"
  if [ "$CONSUMED" -gt 0 ]; then shift "$CONSUMED"; continue; fi
  case $1 in
    --runs) RUNS=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "unknown option: $1 (see --help)" >&2; exit 2 ;;
  esac
done
check_common_options
RUN_RESTIC=0
case $RUNS in ''|*[!0-9]*) echo "--runs takes a number" >&2; exit 2 ;; esac
[ "$RUNS" -ge 1 ] || { echo "--runs must be at least 1" >&2; exit 2; }

# ---------------------------------------------------------------------------
# 1. What the benchmark needs
# ---------------------------------------------------------------------------

prepare_tools strace
targets=()
[ -z "$VORN" ] && targets+=(vorn)
build_release "${targets[@]}"
"$VORN" diff --help >/dev/null 2>&1 || { echo "this vorn has no working 'diff' command" >&2; exit 2; }

# ---------------------------------------------------------------------------
# 2. The trees
# ---------------------------------------------------------------------------

make_work_dir diff
run_dirs diff
make_or_reuse_tree
read -r TREE_BYTES TREE_FILES < <(tree_size "$PRISTINE")
echo
echo "== machine: $(nproc) cores, $(uname -r); working directory $WORK"
echo "== tree: $TREE_BYTES bytes in $TREE_FILES regular files"
PASS=bench-diff-passphrase
export VORN_PASSPHRASE=$PASS VORN_NEW_PASSPHRASE=$PASS VORN_DISPLAY_PASSPHRASE=no
export VORN_BASE_DIR="$R/home/vorn"

# Both archives hold the tree under the name "data".
rm -rf "$WORK/data"
cp -a "$PRISTINE" "$WORK/data"

# ---------------------------------------------------------------------------
# 3. The two archives
# ---------------------------------------------------------------------------

REPO="$R/repo"
echo
echo "== vorn: archive of the tree, then of the edited tree (untimed)"
(cd "$WORK" && "$VORN" init --encryption=repokey-blake2 "$REPO") >"$LOGS/init.log" 2>&1
(cd "$WORK" && "$VORN" create "$REPO::before" data) >"$LOGS/create-before.log" 2>&1 || [ $? -eq 1 ]
bash "$DATA_TOOLS/edit_dataset.sh" "$WORK/data" "$SEED" >"$LOGS/edit.log" 2>&1
(cd "$WORK" && "$VORN" create "$REPO::after" data) >"$LOGS/create-after.log" 2>&1 || [ $? -eq 1 ]
rm -rf "$WORK/data"
ITEMS_BEFORE=$("$VORN" list --format '{path}{NL}' "$REPO::before" | wc -l)
ITEMS_AFTER=$("$VORN" list --format '{path}{NL}' "$REPO::after" | wc -l)
echo "   $ITEMS_BEFORE and $ITEMS_AFTER items"

# ---------------------------------------------------------------------------
# 4. Timed runs
# ---------------------------------------------------------------------------

echo
echo "== vorn list of both archives and vorn diff, $RUNS runs each"
for _ in $(seq "$RUNS"); do
  measure vorn vorn list-both "$REPO" \
    bash -c "'$VORN' list '$REPO::before' >/dev/null && '$VORN' list '$REPO::after' >/dev/null"
  measure vorn vorn diff "$REPO" bash -c "'$VORN' diff '$REPO::before' after >/dev/null"
done

# ---------------------------------------------------------------------------
# 5. Bytes read from the segment files
# ---------------------------------------------------------------------------

# Sums the bytes that read calls of the traced command returned for file
# descriptors opened on the repository's data directory.
segment_bytes() {
  local trace="$LOGS/$1.strace"
  shift
  strace -f -qq -e trace=openat,read,pread64,readv,preadv,close -e signal=none -o "$trace" "$@" >/dev/null 2>&1 ||
    [ $? -eq 1 ]
  python3 - "$trace" "$REPO/data/" <<'PY'
import re, sys
trace, data_dir = sys.argv[1], sys.argv[2]
open_re = re.compile(r'^(\d+)\s+openat\([^,]+, "([^"]*)".*\) = (\d+)$')
read_re = re.compile(r'^(\d+)\s+(?:read|pread64|readv|preadv)\((\d+),.*\) = (\d+)$')
close_re = re.compile(r'^(\d+)\s+close\((\d+)\)')
segment_fds, total = set(), 0
for line in open(trace, errors="replace"):
    m = open_re.match(line)
    if m:
        # Descriptors are per process; threads share them, which is good
        # enough here (the readers open segments in the main process).
        if m.group(2).startswith(data_dir):
            segment_fds.add(int(m.group(3)))
        else:
            segment_fds.discard(int(m.group(3)))
        continue
    m = read_re.match(line)
    if m and int(m.group(2)) in segment_fds:
        total += int(m.group(3))
        continue
    m = close_re.match(line)
    if m:
        segment_fds.discard(int(m.group(2)))
print(total)
PY
}
LIST_READ=$(( $(segment_bytes list-before "$VORN" list "$REPO::before") + $(segment_bytes list-after "$VORN" list "$REPO::after") ))
DIFF_READ=$(segment_bytes diff "$VORN" diff "$REPO::before" after)
"$VORN" diff --json-lines "$REPO::before" after >"$R/diff.jsonl" || [ $? -eq 1 ]
CHANGED=$(wc -l <"$R/diff.jsonl")
echo "   segment bytes read: list of both $LIST_READ, diff $DIFF_READ; $CHANGED paths differ"

# ---------------------------------------------------------------------------
# 6. Figures, target and JSON
# ---------------------------------------------------------------------------

echo
BD_TREE_BYTES=$TREE_BYTES BD_TREE_FILES=$TREE_FILES BD_ITEMS="$ITEMS_BEFORE $ITEMS_AFTER" \
BD_LIST_READ=$LIST_READ BD_DIFF_READ=$DIFF_READ BD_CHANGED=$CHANGED \
BD_VORN_VERSION=$("$VORN" --version 2>/dev/null | head -n 1) \
python3 - "$MEASURES" "$RESULTS/diff.json" <<'PY'
import json, os, sys, time
measures, out = sys.argv[1], sys.argv[2]
env = os.environ
samples = {}
with open(measures) as f:
    for line in f:
        tool, config, op, wall, rss, user, sys_, size, load, status = line.rstrip("\n").split("\t")
        samples.setdefault(op, []).append({"operation": op, "seconds": float(wall),
                                           "cpu_seconds": float(user) + float(sys_),
                                           "peak_rss_bytes": int(rss) * 1024, "load_before": float(load)})
runs = {}
for op, rs in samples.items():
    ordered = sorted(rs, key=lambda r: r["seconds"])
    median = dict(ordered[(len(ordered) - 1) // 2])
    median["runs"] = len(ordered)
    median["all_seconds"] = [r["seconds"] for r in rs]
    median["peak_rss_bytes"] = max(r["peak_rss_bytes"] for r in rs)
    runs[op] = median
MB, MiB = 1e6, 2**20
items = [int(x) for x in env["BD_ITEMS"].split()]
print("=" * 80)
print(f"tree: {int(env['BD_TREE_BYTES']) / MB:,.1f} MB in {int(env['BD_TREE_FILES']):,} regular files; "
      f"archives of {items[0]:,} and {items[1]:,} items; {int(env['BD_CHANGED']):,} paths differ")
print(f"vorn: {env['BD_VORN_VERSION']}")
print()
print(f"{'operation':12s} {'wall s':>8s} {'CPU s':>7s} {'peak RSS':>10s} {'load':>5s}  runs (min-max s)")
for r in runs.values():
    print(f"{r['operation']:12s} {r['seconds']:8.2f} {r['cpu_seconds']:7.2f} {r['peak_rss_bytes'] / MiB:6.0f} MiB "
          f"{r['load_before']:5.2f}  {r['runs']} ({min(r['all_seconds']):.2f}-{max(r['all_seconds']):.2f})")
list_read, diff_read = int(env["BD_LIST_READ"]), int(env["BD_DIFF_READ"])
print(f"\nbytes read from segment files: list of both {list_read:,}, diff {diff_read:,}")
targets = []
lst, dif = runs.get("list-both"), runs.get("diff")
if lst and dif:
    ratio = dif["seconds"] / lst["seconds"]
    targets.append({"target": "diff within 1.5x of list of both archives", "value": ratio, "threshold": 1.5,
                    "result": "PASS" if ratio <= 1.5 else "FAIL",
                    "detail": f"diff {dif['seconds']:.2f} s, list of both {lst['seconds']:.2f} s"})
targets.append({"target": "diff reads no data chunk (no more segment bytes than the listings)",
                "value": diff_read, "threshold": list_read,
                "result": "PASS" if diff_read <= list_read else "FAIL",
                "detail": f"diff {diff_read:,} B, list of both {list_read:,} B"})
print("\ntargets:")
for t in targets:
    print(f"  {t['result']}  {t['target']:66s} {t['detail']}")
with open(out, "w") as f:
    json.dump({"date": time.strftime("%Y-%m-%dT%H:%M:%S"), "tree_bytes": int(env["BD_TREE_BYTES"]),
               "items": items, "changed_paths": int(env["BD_CHANGED"]), "segment_bytes_read":
               {"list_both": list_read, "diff": diff_read}, "runs": list(runs.values()), "targets": targets},
              f, indent=2)
print(f"\nJSON: {out}")
PY
