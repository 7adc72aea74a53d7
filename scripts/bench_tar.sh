#!/usr/bin/env bash
# End-to-end benchmark of the tar conversions: `vorn export-tar` to
# /dev/null against `vorn extract` of the same archive and `restic dump` of
# the same snapshot as tar, and `vorn import-tar` of a GNU tar of the tree
# against `vorn create` of the tree itself.
#
#   scripts/bench_tar.sh [options]
#
# In one run it
#  1. installs what is missing and builds vorn in the Release tree of
#     scripts/bench.sh (build-bench/);
#  2. makes (or reuses, see --work) the benchmark tree of make_dataset.sh;
#  3. backs the tree up (repokey-blake2, untimed) and times `vorn extract`
#     into an empty directory and `vorn export-tar` to /dev/null;
#  4. backs it up with restic and times `restic dump --archive tar` of the
#     tree to /dev/null;
#  5. writes a GNU tar of the tree (untimed) and times `vorn import-tar` of
#     it and `vorn create` of the tree, each into a new repository;
#     steps 3-5 run --runs times each and count with their median;
#  6. prints the figures and the targets, and writes them as JSON to
#     RESULTS/tar.json.
#
# Options:
#   --work DIR         working directory (default: a new directory under
#                      ${TMPDIR:-/var/tmp}, removed at the end)
#   --keep             keep the repositories
#   --results DIR      where the JSON goes (default: BUILD/results)
#   --seed N, --scale X, --small-files N   as for scripts/bench_backup.sh
#   --runs N           timed runs of each operation (default 3)
#   --vorn PATH        time this vorn binary instead of building one
#   --skip-restic      leave restic out
#   --no-install       do not install missing packages
#   -h, --help         this text
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD
# shellcheck source=lib/bench_common.sh
source "$SRC/scripts/lib/bench_common.sh"

RUNS=3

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
case $RUNS in ''|*[!0-9]*) echo "--runs takes a number" >&2; exit 2 ;; esac
[ "$RUNS" -ge 1 ] || { echo "--runs must be at least 1" >&2; exit 2; }

prepare_tools tar
targets=()
[ -z "$VORN" ] && targets+=(vorn)
build_release "${targets[@]}"
"$VORN" export-tar --help >/dev/null 2>&1 || { echo "this vorn has no working 'export-tar' command" >&2; exit 2; }

make_work_dir tar
run_dirs tar
make_or_reuse_tree
read -r TREE_BYTES TREE_FILES < <(tree_size "$PRISTINE")
echo
echo "== machine: $(nproc) cores, $(uname -r); working directory $WORK"
echo "== tree: $TREE_BYTES bytes in $TREE_FILES regular files; warm cache"
warm_read "$PRISTINE" >/dev/null
PASS=bench-tar-passphrase
export VORN_PASSPHRASE=$PASS VORN_NEW_PASSPHRASE=$PASS VORN_DISPLAY_PASSPHRASE=no
export VORN_BASE_DIR="$R/home/vorn" RESTIC_PASSWORD=$PASS RESTIC_CACHE_DIR="$R/home/restic-cache"
rm -rf "$WORK/data"
cp -a "$PRISTINE" "$WORK/data"

echo
echo "== vorn: create (untimed), extract, export-tar to /dev/null"
(cd "$WORK" && "$VORN" init --encryption=repokey-blake2 "$R/vorn") >"$LOGS/vorn.init.log" 2>&1
(cd "$WORK" && "$VORN" create "$R/vorn::a" data) >"$LOGS/vorn.create.log" 2>&1 || [ $? -eq 1 ]
for _ in $(seq "$RUNS"); do
  rm -rf "$R/x"
  mkdir -p "$R/x"
  measure vorn vorn extract "$R/x" bash -c "cd '$R/x' && '$VORN' extract '$R/vorn::a'"
  measure vorn vorn export-tar "$R/vorn" "$VORN" export-tar "$R/vorn::a" /dev/null
done
rm -rf "$R/x"

RESTIC_VERSION=""
if [ "$RUN_RESTIC" -eq 1 ]; then
  RESTIC_VERSION=$("$RESTIC" version | head -n 1)
  echo
  echo "== restic: backup (untimed), dump as tar to /dev/null"
  (cd "$WORK" && "$RESTIC" -r "$R/restic-repo" init && "$RESTIC" -r "$R/restic-repo" backup data) \
    >"$LOGS/restic.backup.log" 2>&1 || [ $? -eq 3 ]
  for _ in $(seq "$RUNS"); do
    measure restic restic dump "$R/restic-repo" \
      bash -c "'$RESTIC' -r '$R/restic-repo' dump --archive tar latest /data >/dev/null"
  done
fi

echo
echo "== vorn: import-tar of a GNU tar of the tree, create of the tree (new repositories)"
tar --format=gnu -cf "$R/data.tar" -C "$WORK" data
for _ in $(seq "$RUNS"); do
  for op in import-tar create; do
    rm -rf "$R/vorn-$op" "$VORN_BASE_DIR"
    (cd "$WORK" && "$VORN" init --encryption=repokey-blake2 "$R/vorn-$op") >"$LOGS/vorn-$op.init.log" 2>&1
    if [ $op = import-tar ]; then
      measure vorn vorn import-tar "$R/vorn-$op" "$VORN" import-tar "$R/vorn-$op::t" "$R/data.tar"
    else
      measure vorn vorn create "$R/vorn-$op" "$VORN" create "$R/vorn-$op::c" data
    fi
  done
done
rm -f "$R/data.tar"

BT_TREE_BYTES=$TREE_BYTES BT_RESTIC_VERSION=$RESTIC_VERSION \
BT_VORN_VERSION=$("$VORN" --version 2>/dev/null | head -n 1) \
python3 - "$MEASURES" "$RESULTS/tar.json" <<'PY'
import json, os, sys
measures, out = sys.argv[1], sys.argv[2]
tree_bytes = int(os.environ["BT_TREE_BYTES"])
samples = {}
with open(measures) as f:
    for line in f:
        tool, config, op, wall, rss, user, sys_, size, load, status = line.rstrip("\n").split("\t")
        samples.setdefault((config, op), []).append(
            {"config": config, "operation": op, "seconds": float(wall), "cpu_seconds": float(user) + float(sys_),
             "peak_rss_bytes": int(rss) * 1024, "load_before": float(load)})
runs = {}
for key, rs in samples.items():
    ordered = sorted(rs, key=lambda r: r["seconds"])
    median = dict(ordered[(len(ordered) - 1) // 2])
    median["all_seconds"] = [r["seconds"] for r in rs]
    median["peak_rss_bytes"] = max(r["peak_rss_bytes"] for r in rs)
    runs[key] = median
MB, MiB = 1e6, 2**20
print("=" * 80)
print(f"tree: {tree_bytes / MB:,.1f} MB; vorn: {os.environ['BT_VORN_VERSION']}"
      + (f"; restic: {os.environ['BT_RESTIC_VERSION']}" if os.environ["BT_RESTIC_VERSION"] else ""))
print(f"{'run':8s} {'operation':12s} {'wall s':>8s} {'MB/s':>8s} {'CPU s':>7s} {'peak RSS':>10s}")
for r in runs.values():
    print(f"{r['config']:8s} {r['operation']:12s} {r['seconds']:8.2f} {tree_bytes / r['seconds'] / MB:8.1f} "
          f"{r['cpu_seconds']:7.2f} {r['peak_rss_bytes'] / MiB:6.0f} MiB")
targets = {}
def get(config, op):
    return runs.get((config, op), {}).get("seconds")
ext, exp, dump = get("vorn", "extract"), get("vorn", "export-tar"), get("restic", "dump")
imp, cre = get("vorn", "import-tar"), get("vorn", "create")
print()
if ext and exp:
    share = ext / exp
    targets["export_share_of_extract_throughput"] = share
    print(f"export-tar throughput / extract throughput: {share:.2f} (target >= 0.80) {'ok' if share >= 0.8 else 'MISSED'}")
if exp and dump:
    targets["export_vs_restic_dump"] = dump / exp
    print(f"restic dump time / export-tar time: {dump / exp:.2f} (target > 1) {'ok' if dump > exp else 'MISSED'}")
if imp and cre:
    targets["import_over_create"] = imp / cre
    print(f"import-tar time / create time: {imp / cre:.2f} (target <= 1.3) {'ok' if imp / cre <= 1.3 else 'MISSED'}")
with open(out, "w") as f:
    json.dump({"tree_bytes": tree_bytes, "runs": list(runs.values()), "targets": targets}, f, indent=2)
print(f"(written to {out})")
PY
