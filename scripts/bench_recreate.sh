#!/usr/bin/env bash
# Benchmark of `vorn recreate`: recompressing a whole archive, and the
# repository reads of a recreate that only drops one directory.
#
#   scripts/bench_recreate.sh [options]
#
# In one run it
#  1. installs what is missing and builds vorn in the Release tree of
#     scripts/bench.sh (build-bench/);
#  2. makes (or reuses, see --work) the tree of make_dataset.sh;
#  3. backs it up into a repository (repokey-blake2, default compression
#     lz4; untimed) as the archive "base" of the path "pristine";
#  4. times `vorn recreate --recompress always -C zstd,3 --target r`
#     of that archive, --runs times (the target is deleted between runs,
#     untimed); the median counts, as MB/s of the tree and of the stored
#     (deduplicated) data;
#  5. runs under strace, and adds up the reads of the repository's segment
#     files (calls and bytes) of: `vorn list` of the archive (its item
#     stream, the least any rebuild reads) and `vorn recreate --target d
#     -e pristine/DIR` (drop one directory, no recompression): the drop must
#     read only the item stream (and the metadata), no file content;
#  6. prints the figures and writes them as JSON to RESULTS/recreate.json.
#
# Options:
#   --work DIR         working directory (default: a new directory under
#                      ${TMPDIR:-/var/tmp}, removed at the end); the tree in
#                      it is kept and reused by the other benchmarks
#   --keep             keep the repository
#   --results DIR      where the JSON goes (default: BUILD/results)
#   --seed N, --scale X, --small-files N   the size of the tree, as for
#                      scripts/bench_backup.sh (SCALE=0.05 SMALL_FILES=2000
#                      is the quick variant)
#   --runs N           timed runs of the recompression (default 3)
#   --drop DIR         the directory of the tree the second recreate drops
#                      (default "random", the largest)
#   --vorn PATH        time this vorn binary instead of building one
#   --no-install       do not install missing packages
#   -h, --help         this text
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD
# shellcheck source=lib/bench_common.sh
source "$SRC/scripts/lib/bench_common.sh"

RUNS=3
DROP=random

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; }

while [ $# -gt 0 ]; do
  common_option "$@"
  if [ "$CONSUMED" -gt 0 ]; then shift "$CONSUMED"; continue; fi
  case $1 in
    --runs) RUNS=$2; shift 2 ;;
    --drop) DROP=$2; shift 2 ;;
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
"$VORN" recreate --help >/dev/null 2>&1 || { echo "this vorn has no working 'recreate' command" >&2; exit 2; }

# ---------------------------------------------------------------------------
# 2. The tree
# ---------------------------------------------------------------------------

make_work_dir recreate
run_dirs recreate
make_or_reuse_tree
[ -d "$PRISTINE/$DROP" ] || { echo "the tree has no directory $DROP to drop" >&2; exit 2; }
read -r TREE_BYTES TREE_FILES < <(tree_size "$PRISTINE")
read -r DROP_BYTES DROP_FILES < <(tree_size "$PRISTINE/$DROP")
echo
echo "== machine: $(nproc) cores, $(uname -r); working directory $WORK"
echo "== tree: $TREE_BYTES bytes in $TREE_FILES regular files; $DROP/: $DROP_BYTES bytes in $DROP_FILES"
PASS=bench-recreate-passphrase
export VORN_PASSPHRASE=$PASS VORN_NEW_PASSPHRASE=$PASS VORN_DISPLAY_PASSPHRASE=no
export VORN_BASE_DIR="$R/home/vorn"

# ---------------------------------------------------------------------------
# 3. The archive
# ---------------------------------------------------------------------------

REPO="$R/repo"
echo
echo "== vorn: archive of the tree (untimed)"
(cd "$WORK" && "$VORN" init --encryption=repokey-blake2 "$REPO") >"$LOGS/init.log" 2>&1
(cd "$WORK" && "$VORN" create "$REPO::base" pristine) >"$LOGS/create.log" 2>&1 || [ $? -eq 1 ]
ITEMS=$("$VORN" list --format '{path}{NL}' "$REPO::base" | wc -l)
UNIQUE=$("$VORN" info --json "$REPO::base" | python3 -c 'import json,sys; print(json.load(sys.stdin)["archives"][0]["stats"]["deduplicated_size"])')
echo "   $ITEMS items, $UNIQUE bytes stored (deduplicated)"

# ---------------------------------------------------------------------------
# 4. Timed recompression
# ---------------------------------------------------------------------------

echo
echo "== vorn recreate --recompress always -C zstd,3, $RUNS runs"
for _ in $(seq "$RUNS"); do
  measure vorn vorn recompress "$REPO" "$VORN" recreate --recompress always -C zstd,3 --target r "$REPO::base"
  "$VORN" delete "$REPO::r" >>"$LOGS/delete.log" 2>&1
done

# ---------------------------------------------------------------------------
# 5. Reads of the segment files
# ---------------------------------------------------------------------------

# Prints "CALLS BYTES": the read calls, and the bytes they returned, of the
# traced command on descriptors opened on the repository's data directory.
segment_reads() {
  local trace="$LOGS/$1.strace"
  shift
  (cd "$WORK" && strace -f -qq -e trace=openat,read,pread64,readv,preadv,close -e signal=none -o "$trace" "$@") \
    >/dev/null 2>&1 || [ $? -eq 1 ]
  python3 - "$trace" "$REPO/data/" <<'PY'
import re, sys
trace, data_dir = sys.argv[1], sys.argv[2]
open_re = re.compile(r'^(\d+)\s+openat\([^,]+, "([^"]*)".*\) = (\d+)$')
read_re = re.compile(r'^(\d+)\s+(?:read|pread64|readv|preadv)\((\d+),.*\) = (\d+)$')
close_re = re.compile(r'^(\d+)\s+close\((\d+)\)')
segment_fds, calls, total = set(), 0, 0
for line in open(trace, errors="replace"):
    m = open_re.match(line)
    if m:
        if m.group(2).startswith(data_dir):
            segment_fds.add(int(m.group(3)))
        else:
            segment_fds.discard(int(m.group(3)))
        continue
    m = read_re.match(line)
    if m and int(m.group(2)) in segment_fds:
        calls += 1
        total += int(m.group(3))
        continue
    m = close_re.match(line)
    if m:
        segment_fds.discard(int(m.group(2)))
print(calls, total)
PY
}
echo
echo "== reads of the segment files (strace)"
read -r LIST_CALLS LIST_BYTES < <(segment_reads list "$VORN" list "$REPO::base")
read -r DROP_CALLS DROP_BYTES_READ < <(segment_reads drop "$VORN" recreate --target d -e "pristine/$DROP" "$REPO::base")
KEPT=$("$VORN" list --format '{path}{NL}' "$REPO::d" | wc -l)
"$VORN" delete "$REPO::d" >>"$LOGS/delete.log" 2>&1
echo "   list: $LIST_CALLS reads, $LIST_BYTES bytes; recreate dropping $DROP/: $DROP_CALLS reads, $DROP_BYTES_READ bytes ($KEPT items kept)"

# ---------------------------------------------------------------------------
# 6. Figures and JSON
# ---------------------------------------------------------------------------

echo
BR_TREE_BYTES=$TREE_BYTES BR_TREE_FILES=$TREE_FILES BR_ITEMS=$ITEMS BR_UNIQUE=$UNIQUE BR_DROP=$DROP \
BR_DROP_TREE_BYTES=$DROP_BYTES BR_LIST="$LIST_CALLS $LIST_BYTES" BR_DROP_READ="$DROP_CALLS $DROP_BYTES_READ" \
BR_KEPT=$KEPT BR_VORN_VERSION=$("$VORN" --version 2>/dev/null | head -n 1) \
python3 - "$MEASURES" "$RESULTS/recreate.json" <<'PY'
import json, os, sys, time
measures, out = sys.argv[1], sys.argv[2]
env = os.environ
rs = []
with open(measures) as f:
    for line in f:
        tool, config, op, wall, rss, user, sys_, size, load, status = line.rstrip("\n").split("\t")
        rs.append({"seconds": float(wall), "cpu_seconds": float(user) + float(sys_),
                   "peak_rss_bytes": int(rss) * 1024, "load_before": float(load)})
ordered = sorted(rs, key=lambda r: r["seconds"])
median = dict(ordered[(len(ordered) - 1) // 2])
MB, MiB = 1e6, 2**20
tree, unique = int(env["BR_TREE_BYTES"]), int(env["BR_UNIQUE"])
list_calls, list_bytes = (int(x) for x in env["BR_LIST"].split())
drop_calls, drop_bytes = (int(x) for x in env["BR_DROP_READ"].split())
print("=" * 80)
print(f"tree: {tree / MB:,.1f} MB in {int(env['BR_TREE_FILES']):,} regular files; archive of "
      f"{int(env['BR_ITEMS']):,} items, {unique / MB:,.1f} MB stored")
print(f"vorn: {env['BR_VORN_VERSION']}")
print()
all_runs = ", ".join("%.2f" % r["seconds"] for r in rs)
print(f"recreate --recompress always -C zstd,3: {median['seconds']:.2f} s (median of {len(rs)}: "
      f"{all_runs}), CPU {median['cpu_seconds']:.2f} s, "
      f"peak RSS {max(r['peak_rss_bytes'] for r in rs) / MiB:.0f} MiB")
print(f"  {tree / median['seconds'] / MB:,.1f} MB/s of the tree, {unique / median['seconds'] / MB:,.1f} MB/s of the "
      f"stored data")
print()
print(f"segment reads: list {list_calls:,} calls / {list_bytes:,} B; recreate dropping {env['BR_DROP']}/ "
      f"({int(env['BR_DROP_TREE_BYTES']) / MB:,.1f} MB of files) {drop_calls:,} calls / {drop_bytes:,} B")
# The drop reads the item stream once for the rebuild, plus the metadata
# objects; a tenth of the stream is generous room for those.
ok = drop_bytes <= list_bytes * 1.1 + 1024 * 1024
target = {"target": "a recreate that drops a directory reads no file content",
          "value": drop_bytes, "threshold": int(list_bytes * 1.1 + 1024 * 1024),
          "result": "PASS" if ok else "FAIL",
          "detail": f"recreate {drop_bytes:,} B, item stream (list) {list_bytes:,} B"}
print(f"\ntargets:\n  {target['result']}  {target['target']:60s} {target['detail']}")
with open(out, "w") as f:
    json.dump({"date": time.strftime("%Y-%m-%dT%H:%M:%S"), "tree_bytes": tree, "stored_bytes": unique,
               "items": int(env["BR_ITEMS"]), "recompress": {"median": median, "runs": rs,
               "mb_per_s_tree": tree / median["seconds"] / MB, "mb_per_s_stored": unique / median["seconds"] / MB},
               "segment_reads": {"list": {"calls": list_calls, "bytes": list_bytes},
                                 "drop": {"calls": drop_calls, "bytes": drop_bytes, "dir": env["BR_DROP"]}},
               "targets": [target]}, f, indent=2)
print(f"\nJSON: {out}")
PY
