#!/usr/bin/env bash
# End-to-end backup benchmark: `vorn create` against restic 0.14 on the same
# tree, and both against the single-core pipeline limit of this machine.
#
#   scripts/bench_backup.sh [options]
#
# In one run it
#  1. installs what is missing (the build dependencies through
#     scripts/install-deps.sh, restic and GNU time from Debian);
#  2. builds vorn and bench/pipeline_bench in the Release tree of
#     scripts/bench.sh (build-bench/);
#  3. makes the benchmark tree with make_dataset.sh in the working directory,
#     which also holds the repositories, caches and copies of the tree, so
#     that all of them are on one disk;
#  4. times vorn: a first create (repokey-blake2, then repokey; default lz4),
#     a second create with nothing changed, edit_dataset.sh, a third create;
#     and a first create with -C zstd,3 for the repository size;
#  5. times restic the same way, once with GOMAXPROCS=1 and once with the
#     default (all cores);
#  6. measures the single-core pipeline (read, chunk, id hash, lz4,
#     AES-CTR + MAC) with bench/pipeline_bench;
#  7. prints the figures and the targets, and writes them as JSON to
#     RESULTS/backup.json (pipeline_bench's own JSON next to it).
#
# Every tool gets a fresh copy of the same tree at the same path; the edits
# are deterministic, so every tool sees the same edited tree. Caches cannot be
# dropped without root: instead each copy is read once (tar) before the first
# timed run, so every run starts with the tree in the page cache.
#
# Options:
#   --work DIR         working directory (default: a new directory under
#                      ${TMPDIR:-/var/tmp}, removed at the end); a directory
#                      given here keeps the tree, which the next run with the
#                      same seed and size reuses
#   --keep             keep the working directory and the repositories
#   --results DIR      where the JSON goes (default: BUILD/results)
#   --seed N           seed of the tree (default 1)
#   --scale X          SCALE of make_dataset.sh (default 1; 0.05 for a quick run)
#   --small-files N    SMALL_FILES of make_dataset.sh (default 20000)
#   --vorn PATH        time this vorn binary instead of building one
#   --skip-vorn, --skip-restic, --skip-pipeline
#                      leave a part out
#   --no-install       do not install missing packages
#   -h, --help         this text
#
# Environment:
#   VORN_BENCH_BUILD_DIR, VORN_BENCH_JOBS   as for scripts/bench.sh
#   VORN_BENCH_DATA_TOOLS   directory with make_dataset.sh and edit_dataset.sh
#                           (default: the shared bench directory next to the
#                           main checkout, ../shared/bench)
#   VORN_PIPELINE_SAMPLE_MIB   sample size of pipeline_bench (default 256)
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD
# shellcheck source=lib/bench_common.sh
source "$SRC/scripts/lib/bench_common.sh"

RUN_VORN=1
RUN_PIPELINE=1

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; }

while [ $# -gt 0 ]; do
  common_option "$@"
  if [ "$CONSUMED" -gt 0 ]; then shift "$CONSUMED"; continue; fi
  case $1 in
    --skip-vorn) RUN_VORN=0; shift ;;
    --skip-pipeline) RUN_PIPELINE=0; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "unknown option: $1 (see --help)" >&2; exit 2 ;;
  esac
done
check_common_options

# ---------------------------------------------------------------------------
# 1. What the benchmark needs
# ---------------------------------------------------------------------------

prepare_tools

# ---------------------------------------------------------------------------
# 2. Build (same tree and configuration as scripts/bench.sh)
# ---------------------------------------------------------------------------

targets=()
[ "$RUN_VORN" -eq 1 ] && [ -z "$VORN" ] && targets+=(vorn)
[ "$RUN_PIPELINE" -eq 1 ] && targets+=(pipeline_bench)
build_release "${targets[@]}"

# `vorn create` may not exist yet in this build: then the vorn part is left
# out and the other parts still run.
VORN_CREATE=0
if [ "$RUN_VORN" -eq 1 ]; then
  if "$VORN" create --help >/dev/null 2>&1; then
    VORN_CREATE=1
  else
    echo "== this vorn has no working 'create' command: the vorn part is left out"
  fi
fi

# ---------------------------------------------------------------------------
# 3. The working directory and the tree
# ---------------------------------------------------------------------------

make_work_dir backup
LOGS="$WORK/logs"
mkdir -p "$LOGS"
MEASURES="$WORK/measures.tsv"
: >"$MEASURES"

cleanup() {
  # The logs are worth keeping even when the working directory goes.
  if [ -d "$LOGS" ]; then
    rm -rf "$RESULTS/backup-logs"
    cp -r "$LOGS" "$RESULTS/backup-logs" 2>/dev/null || true
  fi
  if [ "$KEEP" -eq 0 ]; then
    if [ "$CREATED_WORK" -eq 1 ]; then
      rm -rf "$WORK"
    else
      rm -rf "$WORK/data" "$WORK/repos" "$WORK/home" "$WORK/logs" "$WORK/measures.tsv"
    fi
  fi
}
trap cleanup EXIT

DATA="$WORK/data"
make_or_reuse_tree
read -r TREE_BYTES TREE_FILES < <(tree_size "$PRISTINE")

fresh_copy() {
  rm -rf "$DATA"
  cp -a "$PRISTINE" "$DATA"
  sync
}

FS_INFO=$(df -PT "$WORK" | awk 'NR == 2 { print $1 " (" $2 "), " int($5 / 1048576) " GiB free" }')
echo
echo "== machine: $(nproc) cores, $(uname -r), $(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo) RAM"
echo "== working directory $WORK on $FS_INFO"
echo "== tree: $TREE_BYTES bytes in $TREE_FILES regular files (hard links counted once)"
echo "== page cache: nothing is dropped (no root needed); every copy of the tree is read once"
echo "   before the first timed run, so every tool starts with the tree in the page cache"
TAR_SECONDS=$(warm_read "$PRISTINE")
TAR_SECONDS=$(warm_read "$PRISTINE")
echo "== tar -cf - TREE | cat >/dev/null (warm): ${TAR_SECONDS}s"

# Edits the tree copy the same way for every tool and warms the cache again.
edit_tree() {
  bash "$DATA_TOOLS/edit_dataset.sh" "$DATA" "$SEED" >"$LOGS/$1.edit.log" 2>&1
  sync
  warm_read "$DATA" >/dev/null
}

mkdir -p "$WORK/repos" "$WORK/home"
PASS=bench-backup-passphrase

# ---------------------------------------------------------------------------
# 6. The pipeline limit (first: it needs only the pristine tree)
# ---------------------------------------------------------------------------

if [ "$RUN_PIPELINE" -eq 1 ]; then
  echo
  echo "== pipeline_bench on the tree (single core)"
  VORN_BENCH_DATASET="$PRISTINE" VORN_BENCH_DIR="$WORK" "$BUILD/pipeline_bench" \
    --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    --benchmark_out="$RESULTS/pipeline.json" --benchmark_out_format=json
fi

# ---------------------------------------------------------------------------
# 4. vorn
# ---------------------------------------------------------------------------

vorn_series() {  # CONFIG ENCRYPTION [CREATE OPTIONS...]; "first-only" as 3rd argument: one create
  local config=$1 mode=$2
  shift 2
  local first_only=0
  if [ "${1:-}" = first-only ]; then first_only=1; shift; fi
  local repo="$WORK/repos/$config"
  echo
  echo "== $config: vorn init --encryption=$mode; create $*"
  fresh_copy
  warm_read "$DATA" >/dev/null
  rm -rf "$repo" "$WORK/home/$config"
  export VORN_BASE_DIR="$WORK/home/$config" VORN_PASSPHRASE=$PASS VORN_NEW_PASSPHRASE=$PASS
  export VORN_DISPLAY_PASSPHRASE=no HOME="$WORK/home/$config"
  mkdir -p "$HOME"
  if ! (cd "$WORK" && "$VORN" init --encryption="$mode" "$repo") >"$LOGS/$config.init.log" 2>&1; then
    echo "   vorn init failed:"; tail -n 5 "$LOGS/$config.init.log" | sed 's/^/     /'
    return 0
  fi
  measure vorn "$config" first "$repo" "$VORN" create "$@" "$repo::first" data || return 0
  if [ $first_only -eq 0 ]; then
    measure vorn "$config" unchanged "$repo" "$VORN" create "$@" "$repo::unchanged" data || return 0
    edit_tree "$config"
    measure vorn "$config" edited "$repo" "$VORN" create "$@" "$repo::edited" data || return 0
  fi
  [ "$KEEP" -eq 1 ] || rm -rf "$repo"
}

if [ "$VORN_CREATE" -eq 1 ]; then
  (vorn_series vorn-repokey-blake2 repokey-blake2)
  (vorn_series vorn-repokey repokey)
  (vorn_series vorn-zstd3 repokey-blake2 first-only -C zstd,3)
fi

# ---------------------------------------------------------------------------
# 5. restic
# ---------------------------------------------------------------------------

restic_series() {  # CONFIG GOMAXPROCS-or-empty
  local config=$1 procs=$2
  local repo="$WORK/repos/$config"
  echo
  echo "== $config: restic init; backup (GOMAXPROCS=${procs:-default})"
  fresh_copy
  warm_read "$DATA" >/dev/null
  rm -rf "$repo" "$WORK/home/$config"
  export RESTIC_PASSWORD=$PASS RESTIC_CACHE_DIR="$WORK/home/$config/cache" HOME="$WORK/home/$config"
  mkdir -p "$HOME"
  if [ -n "$procs" ]; then export GOMAXPROCS=$procs; else unset GOMAXPROCS; fi
  if ! (cd "$WORK" && "$RESTIC" -r "$repo" init) >"$LOGS/$config.init.log" 2>&1; then
    echo "   restic init failed:"; tail -n 5 "$LOGS/$config.init.log" | sed 's/^/     /'
    return 0
  fi
  measure restic "$config" first "$repo" "$RESTIC" -r "$repo" backup data || return 0
  measure restic "$config" unchanged "$repo" "$RESTIC" -r "$repo" backup data || return 0
  edit_tree "$config"
  measure restic "$config" edited "$repo" "$RESTIC" -r "$repo" backup data || return 0
  [ "$KEEP" -eq 1 ] || rm -rf "$repo"
}

RESTIC_VERSION=""
if [ "$RUN_RESTIC" -eq 1 ]; then
  RESTIC_VERSION=$("$RESTIC" version | head -n 1)
  case $RESTIC_VERSION in
    *" 0.14."*) ;;
    *) echo "== note: the comparison is meant for restic 0.14; this is: $RESTIC_VERSION" ;;
  esac
  (restic_series restic-1core 1)
  (restic_series restic-default "")
fi
rm -rf "$DATA"

# ---------------------------------------------------------------------------
# 7. Table, targets and JSON
# ---------------------------------------------------------------------------

VORN_VERSION=""
[ "$VORN_CREATE" -eq 1 ] && VORN_VERSION=$("$VORN" --version 2>/dev/null | head -n 1 || true)
echo
BB_TREE_PATH=$PRISTINE BB_TREE_BYTES=$TREE_BYTES BB_TREE_FILES=$TREE_FILES BB_SEED=$SEED BB_SCALE=$SCALE \
BB_SMALL_FILES=$SMALL_FILES BB_FS=$FS_INFO BB_TAR_SECONDS=$TAR_SECONDS BB_VORN_VERSION=$VORN_VERSION \
BB_RESTIC_VERSION=$RESTIC_VERSION BB_VORN_CREATE=$VORN_CREATE \
python3 - "$MEASURES" "$RESULTS" <<'PY'
import json, os, sys, time

measures_path, results_dir = sys.argv[1], sys.argv[2]
env = os.environ
tree_bytes = int(env["BB_TREE_BYTES"])
MB = 1e6
MiB = 2**20

# ---- the timed runs ----
runs = {}
with open(measures_path) as f:
    for line in f:
        tool, config, op, wall, rss, user, sys_, repo, load, status = line.rstrip("\n").split("\t")
        runs[(config, op)] = {
            "tool": tool, "config": config, "operation": op, "seconds": float(wall),
            "mb_per_s": tree_bytes / float(wall) / MB, "cpu_seconds": float(user) + float(sys_),
            "peak_rss_bytes": int(rss) * 1024, "repository_bytes": int(repo), "load_before": float(load),
            "exit_status": int(status)}

def run(config, op):
    return runs.get((config, op))

# ---- the pipeline stages (medians of pipeline_bench's repetitions) ----
stages = {}
pipeline_path = os.path.join(results_dir, "pipeline.json")
if os.path.exists(pipeline_path):
    with open(pipeline_path) as f:
        doc = json.load(f)
    for b in doc["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = b.get("run_name", b["name"]).split("/real_time")[0]
        if "bytes_per_second" in b:
            stages[name] = b["bytes_per_second"]

STAGE_ROWS = [
    ("read the tree (walk, open, read)", "BM_ReadTree"),
    ("chunker (buzhash 19,23,21,4095)", "BM_Chunk"),
    ("id hash HMAC-SHA256", "BM_IdHmacSha256"),
    ("id hash keyed BLAKE2b-256", "BM_IdBlake2b"),
    ("lz4", "BM_Compress/lz4"),
    ("zstd,3", "BM_Compress/zstd_3"),
    ("AES-256-CTR + HMAC-SHA256", "BM_EncryptHmacSha256"),
    ("AES-256-CTR + BLAKE2b MAC", "BM_EncryptBlake2b"),
    ("chunk+hash+lz4+encrypt in one loop, HMAC", "BM_SerialHmacSha256"),
    ("chunk+hash+lz4+encrypt in one loop, BLAKE2b", "BM_SerialBlake2b"),
]
MODES = {  # vorn config -> (encryption, id stage, encryption stage)
    "vorn-repokey-blake2": ("repokey-blake2", "BM_IdBlake2b", "BM_EncryptBlake2b"),
    "vorn-repokey": ("repokey", "BM_IdHmacSha256", "BM_EncryptHmacSha256"),
}

def limit_rate(config):
    """Bytes/s of one core doing read + chunk + id + lz4 + encrypt serially."""
    _, id_stage, enc_stage = MODES[config]
    names = ["BM_ReadTree", "BM_Chunk", id_stage, "BM_Compress/lz4", enc_stage]
    if not all(stages.get(n) for n in names):
        return None
    return 1.0 / sum(1.0 / stages[n] for n in names)

def fmt(v, pattern=".1f", unit=""):
    return "n/a" if v is None else format(v, pattern) + unit

def mbs(rate):
    return None if rate is None else rate / MB

print("=" * 100)
print(f"tree: {tree_bytes / MB:,.1f} MB in {int(env['BB_TREE_FILES']):,} regular files (hard links once), "
      f"seed {env['BB_SEED']}, scale {env['BB_SCALE']}; working directory on {env['BB_FS']}")
print("page cache: warm. Nothing is dropped (that needs root); every copy of the tree was read once")
print("before the first timed run of each tool. MB/s = tree bytes / wall time (1 MB = 10^6 bytes).")
if env["BB_VORN_VERSION"]:
    print(f"vorn: {env['BB_VORN_VERSION']}")
if env["BB_RESTIC_VERSION"]:
    print(f"restic: {env['BB_RESTIC_VERSION']} (restic-1core: GOMAXPROCS=1; restic-default: GOMAXPROCS unset, "
          f"{os.cpu_count()} cores)")

# ---- table 1: every run ----
if runs:
    print()
    print(f"{'run':22s} {'operation':10s} {'wall s':>8s} {'MB/s':>8s} {'CPU s':>7s} {'peak RSS':>10s} "
          f"{'repository':>12s} {'load':>5s}")
    for r in runs.values():
        print(f"{r['config']:22s} {r['operation']:10s} {r['seconds']:8.2f} {r['mb_per_s']:8.1f} "
              f"{r['cpu_seconds']:7.2f} {r['peak_rss_bytes'] / MiB:6.0f} MiB {r['repository_bytes'] / MB:9.1f} MB "
              f"{r['load_before']:5.2f}")
    warned = [f"{r['config']} {r['operation']}" for r in runs.values() if r["exit_status"] != 0]
    if warned:
        print(f"note: finished with warnings about some files: {', '.join(warned)} (see the logs)")
    busy = [r for r in runs.values() if r["load_before"] > 0.7]
    if busy:
        print(f"note: {len(busy)} of {len(runs)} runs started on a busy machine (load average above 0.7); "
              "other processes shared the cores, so the times are upper bounds")

# ---- table 2: vorn against restic ----
comparison = []
OPS = [("first", "first backup"), ("unchanged", "re-run, nothing changed"), ("edited", "re-run after edits")]
vorn_configs = [c for c in MODES if any(k[0] == c for k in runs)]
if vorn_configs:
    print()
    print(f"{'operation':24s} {'vorn':15s} {'vorn s':>7s} {'restic1 s':>9s} {'restic s':>8s} {'vorn/r1':>7s} "
          f"{'vorn/r':>6s} {'vorn MB/s':>9s} {'vorn RSS':>8s} {'r1 RSS':>7s} {'r RSS':>7s} {'vorn repo':>9s} "
          f"{'r repo':>8s}")
    for op, label in OPS:
        r1, r2 = run("restic-1core", op), run("restic-default", op)
        for c in vorn_configs:
            v = run(c, op)
            if not v:
                continue
            row = {"operation": op, "vorn_config": c, "vorn_seconds": v["seconds"],
                   "restic_1core_seconds": r1 and r1["seconds"], "restic_default_seconds": r2 and r2["seconds"],
                   "vorn_over_restic_1core": r1 and v["seconds"] / r1["seconds"],
                   "vorn_over_restic_default": r2 and v["seconds"] / r2["seconds"],
                   "vorn_mb_per_s": v["mb_per_s"], "vorn_peak_rss_bytes": v["peak_rss_bytes"],
                   "restic_1core_peak_rss_bytes": r1 and r1["peak_rss_bytes"],
                   "restic_default_peak_rss_bytes": r2 and r2["peak_rss_bytes"],
                   "vorn_repository_bytes": v["repository_bytes"],
                   "restic_default_repository_bytes": r2 and r2["repository_bytes"]}
            comparison.append(row)
            mib = lambda x: None if x is None else x / MiB
            print(f"{label:24s} {MODES[c][0]:15s} {v['seconds']:7.2f} {fmt(row['restic_1core_seconds'], '.2f'):>9s} "
                  f"{fmt(row['restic_default_seconds'], '.2f'):>8s} {fmt(row['vorn_over_restic_1core'], '.2f'):>7s} "
                  f"{fmt(row['vorn_over_restic_default'], '.2f'):>6s} {v['mb_per_s']:9.1f} "
                  f"{mib(v['peak_rss_bytes']):5.0f}MiB {fmt(mib(row['restic_1core_peak_rss_bytes']), '.0f', 'MiB'):>7s} "
                  f"{fmt(mib(row['restic_default_peak_rss_bytes']), '.0f', 'MiB'):>7s} "
                  f"{v['repository_bytes'] / MB:7.0f}MB {fmt(row['restic_default_repository_bytes'] and row['restic_default_repository_bytes'] / MB, '.0f', 'MB'):>8s}")
    z = run("vorn-zstd3", "first")
    if z:
        r2 = run("restic-default", "first")
        print(f"{'first backup, -C zstd,3':24s} {'repokey-blake2':15s} {z['seconds']:7.2f} {'':>9s} "
              f"{fmt(r2 and r2['seconds'], '.2f'):>8s} {'':>7s} {fmt(r2 and z['seconds'] / r2['seconds'], '.2f'):>6s} "
              f"{z['mb_per_s']:9.1f} {z['peak_rss_bytes'] / MiB:5.0f}MiB {'':>7s} "
              f"{fmt(r2 and r2['peak_rss_bytes'] / MiB, '.0f', 'MiB'):>7s} {z['repository_bytes'] / MB:7.0f}MB "
              f"{fmt(r2 and r2['repository_bytes'] / MB, '.0f', 'MB'):>8s}")
    print("(vorn/r1, vorn/r: vorn's time over restic's with GOMAXPROCS=1 and with the default; below 1 = vorn faster)")

# ---- table 3: the single-core pipeline limit ----
pipeline = {"stages_mb_per_s": {n: stages[n] / MB for _, n in STAGE_ROWS if n in stages},
            "tar_read_mb_per_s": tree_bytes / float(env["BB_TAR_SECONDS"]) / MB if float(env["BB_TAR_SECONDS"]) > 0 else None,
            "limit": {}}
if stages:
    print()
    print("single-core pipeline (pipeline_bench medians, MB/s of input bytes):")
    for label, n in STAGE_ROWS:
        if n in stages:
            print(f"  {label:46s} {stages[n] / MB:9.1f}")
    if pipeline["tar_read_mb_per_s"]:
        print(f"  {'(tar -cf - TREE | cat, for comparison)':46s} {pipeline['tar_read_mb_per_s']:9.1f}")
    for c, (mode, _, _) in MODES.items():
        rate = limit_rate(c)
        if rate is None:
            continue
        v = run(c, "first")
        entry = {"mb_per_s": rate / MB, "seconds": tree_bytes / rate,
                 "vorn_first_mb_per_s": v and v["mb_per_s"],
                 "vorn_fraction": v and v["mb_per_s"] / (rate / MB),
                 "vorn_fraction_cpu": v and (tree_bytes / rate) / v["cpu_seconds"]}
        pipeline["limit"][mode] = entry
        print(f"  limit {mode:15s} read+chunk+id+lz4+encrypt: {rate / MB:7.1f} MB/s = {entry['seconds']:6.2f} s "
              f"for the tree")
        if v:
            print(f"        vorn first backup {v['mb_per_s']:.1f} MB/s = {entry['vorn_fraction']:.0%} of the limit "
                  f"by wall time ({v['cpu_seconds'] / v['seconds']:.0%} CPU use; by its CPU time: "
                  f"{entry['vorn_fraction_cpu']:.0%})")
    print("  (stage figures are per CPU second of pipeline_bench; on an idle machine CPU and wall time agree)")

# ---- targets ----
targets = []

def target(name, mode, value, threshold, ok, detail):
    targets.append({"target": name, "mode": mode, "value": value, "threshold": threshold,
                    "result": None if ok is None else ("PASS" if ok else "FAIL"), "detail": detail})

for c in vorn_configs:
    mode = MODES[c][0]
    v1, v2, v3 = run(c, "first"), run(c, "unchanged"), run(c, "edited")
    r1, r2, r3 = run("restic-default", "first"), run("restic-default", "unchanged"), run("restic-default", "edited")
    if v1 and r1:
        target("first backup faster than restic with all cores", mode, r1["seconds"] / v1["seconds"], 1.0,
               v1["seconds"] < r1["seconds"], f"vorn {v1['seconds']:.2f} s, restic {r1['seconds']:.2f} s")
    lim = pipeline["limit"].get(mode)
    if v1 and lim:
        target("first backup >= 70% of the single-core pipeline limit", mode, lim["vorn_fraction"], 0.70,
               lim["vorn_fraction"] >= 0.70,
               f"{v1['mb_per_s']:.1f} MB/s of {lim['mb_per_s']:.1f} MB/s")
    if v2 and r2:
        target("unchanged re-run >= 3x faster than restic", mode, r2["seconds"] / v2["seconds"], 3.0,
               r2["seconds"] / v2["seconds"] >= 3.0, f"vorn {v2['seconds']:.2f} s, restic {r2['seconds']:.2f} s")
    if v3 and r3:
        target("re-run after edits >= 1.5x faster than restic", mode, r3["seconds"] / v3["seconds"], 1.5,
               r3["seconds"] / v3["seconds"] >= 1.5, f"vorn {v3['seconds']:.2f} s, restic {r3['seconds']:.2f} s")
    vr = [r["peak_rss_bytes"] for r in (v1, v2, v3) if r]
    rr = [r["peak_rss_bytes"] for r in (r1, r2, r3) if r]
    if vr and rr:
        target("peak RSS <= restic's (highest of the runs)", mode, max(vr), max(rr), max(vr) <= max(rr),
               f"vorn {max(vr) / MiB:.0f} MiB, restic {max(rr) / MiB:.0f} MiB")
z, r1 = run("vorn-zstd3", "first"), run("restic-default", "first")
if z and r1:
    target("-C zstd,3 repository <= restic's default + 5%", "repokey-blake2", z["repository_bytes"],
           r1["repository_bytes"] * 1.05, z["repository_bytes"] <= r1["repository_bytes"] * 1.05,
           f"vorn {z['repository_bytes'] / MB:.1f} MB, restic {r1['repository_bytes'] / MB:.1f} MB")

if targets:
    print()
    print("targets (restic = restic with the default GOMAXPROCS):")
    for t in targets:
        print(f"  {t['result']:4s}  {t['target']:54s} {t['mode']:15s} {t['detail']}")
else:
    print()
    print("targets: n/a (they need vorn and restic runs, and the pipeline figures for the limit)")

doc = {
    "time": time.strftime("%Y-%m-%dT%H:%M:%S%z"),
    "tree": {"path": env["BB_TREE_PATH"], "bytes": tree_bytes, "files": int(env["BB_TREE_FILES"]),
             "seed": int(env["BB_SEED"]), "scale": float(env["BB_SCALE"]), "small_files": int(env["BB_SMALL_FILES"])},
    "machine": {"cores": os.cpu_count(), "kernel": os.uname().release, "working_directory_fs": env["BB_FS"]},
    "page_cache": "warm: each copy of the tree read once before the first timed run; nothing dropped",
    "vorn_version": env["BB_VORN_VERSION"] or None,
    "vorn_create_available": env["BB_VORN_CREATE"] == "1",
    "restic_version": env["BB_RESTIC_VERSION"] or None,
    "runs": list(runs.values()),
    "comparison": comparison,
    "pipeline": pipeline,
    "targets": targets,
}
out = os.path.join(results_dir, "backup.json")
with open(out, "w") as f:
    json.dump(doc, f, indent=4, sort_keys=True)
print()
print(f"figures written to {out}")
PY
