#!/usr/bin/env bash
# Verification benchmark: `vorn check` (both stages) and `vorn check
# --verify-data` against `restic check` and `restic check --read-data`
# (0.14), and against the time it takes to read and open every stored object
# once.
#
#   scripts/bench_check.sh [options]
#
# In one run it
#  1. installs what is missing and builds vorn and bench/read_objects_bench in
#     the Release tree of scripts/bench.sh (build-bench/);
#  2. makes (or reuses, see --work) the benchmark tree of make_dataset.sh;
#  3. backs the tree up with vorn (repokey-blake2, then repokey; untimed) and
#     with restic;
#  4. for each vorn repository: reads its files once (warm cache), then times
#     `vorn check` and `vorn check --verify-data`, and runs read_objects_bench
#     on it: reading every object, and reading and opening (MAC, decryption,
#     decompression, id hash) every object once on one thread;
#  5. times `restic check` and `restic check --read-data`, with GOMAXPROCS=1
#     and with the default;
#  6. prints the figures and the targets, and writes them as JSON to
#     RESULTS/check.json.
#
# MB/s figures are bytes of stored repository data (the size of the
# repository directory) per second.
#
# Options:
#   --work DIR         working directory (default: a new directory under
#                      ${TMPDIR:-/var/tmp}, removed at the end); the tree in
#                      it is kept and reused by the other benchmark scripts
#   --keep             keep the repositories
#   --results DIR      where the JSON goes (default: BUILD/results)
#   --seed N, --scale X, --small-files N   as for scripts/bench_backup.sh
#   --vorn PATH        time this vorn binary instead of building one
#   --skip-restic      leave restic out
#   --no-install       do not install missing packages
#   -h, --help         this text
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD
# shellcheck source=lib/bench_common.sh
source "$SRC/scripts/lib/bench_common.sh"

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; }

while [ $# -gt 0 ]; do
  common_option "$@"
  if [ "$CONSUMED" -gt 0 ]; then shift "$CONSUMED"; continue; fi
  case $1 in
    -h|--help) usage; exit 0 ;;
    *) echo "unknown option: $1 (see --help)" >&2; exit 2 ;;
  esac
done
check_common_options

# ---------------------------------------------------------------------------
# 1. What the benchmark needs
# ---------------------------------------------------------------------------

prepare_tools

targets=(read_objects_bench)
[ -z "$VORN" ] && targets+=(vorn)
build_release "${targets[@]}"
"$VORN" check --help >/dev/null 2>&1 || { echo "this vorn has no working 'check' command" >&2; exit 2; }

# ---------------------------------------------------------------------------
# 2. The working directory and the tree
# ---------------------------------------------------------------------------

make_work_dir check
run_dirs check

make_or_reuse_tree
read -r TREE_BYTES TREE_FILES < <(tree_size "$PRISTINE")
echo
echo "== machine: $(nproc) cores, $(uname -r); working directory $WORK"
echo "== tree: $TREE_BYTES bytes in $TREE_FILES regular files"
PASS=bench-check-passphrase
export VORN_PASSPHRASE=$PASS VORN_NEW_PASSPHRASE=$PASS VORN_DISPLAY_PASSPHRASE=no
export VORN_BASE_DIR="$R/home/vorn" RESTIC_PASSWORD=$PASS RESTIC_CACHE_DIR="$R/home/restic-cache"

rm -rf "$WORK/data"
cp -a "$PRISTINE" "$WORK/data"

# ---------------------------------------------------------------------------
# 3.-4. vorn
# ---------------------------------------------------------------------------

: >"$R/repos.tsv"
for mode in repokey-blake2 repokey; do
  repo="$R/vorn-$mode"
  echo
  echo "== vorn ($mode): create (untimed), check, check --verify-data, read_objects_bench"
  (cd "$WORK" && "$VORN" init --encryption=$mode "$repo") >"$LOGS/vorn-$mode.init.log" 2>&1
  (cd "$WORK" && "$VORN" create "$repo::a" data) >"$LOGS/vorn-$mode.create.log" 2>&1 || [ $? -eq 1 ]
  # measure() prints MB/s of TREE_BYTES: here, of the repository.
  TREE_BYTES=$(du -sb "$repo" | cut -f1)
  printf '%s\t%s\n' "vorn-$mode" "$TREE_BYTES" >>"$R/repos.tsv"
  warm_read "$repo" >/dev/null
  measure vorn "vorn-$mode" check "$repo" "$VORN" check "$repo"
  measure vorn "vorn-$mode" verify-data "$repo" "$VORN" check --verify-data "$repo"
  VORN_BENCH_REPOSITORY="$repo" "$BUILD/read_objects_bench" \
    --benchmark_out="$LOGS/vorn-$mode.read_objects.json" >"$LOGS/vorn-$mode.read_objects.log" 2>&1
  grep -E "^BM_" "$LOGS/vorn-$mode.read_objects.log" | sed "s/^/   /" || true
done

# ---------------------------------------------------------------------------
# 5. restic
# ---------------------------------------------------------------------------

RESTIC_VERSION=""
if [ "$RUN_RESTIC" -eq 1 ]; then
  RESTIC_VERSION=$("$RESTIC" version | head -n 1)
  echo
  echo "== restic: backup (untimed), check and check --read-data with GOMAXPROCS=1 and with the default"
  (cd "$WORK" && "$RESTIC" -r "$R/restic-repo" init && "$RESTIC" -r "$R/restic-repo" backup data) \
    >"$LOGS/restic.backup.log" 2>&1 || [ $? -eq 3 ]
  TREE_BYTES=$(du -sb "$R/restic-repo" | cut -f1)
  printf '%s\t%s\n' restic "$TREE_BYTES" >>"$R/repos.tsv"
  warm_read "$R/restic-repo" >/dev/null
  for procs in 1 ""; do
    config=restic-default
    [ -n "$procs" ] && config=restic-1core
    measure restic "$config" check "$R/restic-repo" env ${procs:+GOMAXPROCS=$procs} \
      "$RESTIC" -r "$R/restic-repo" check
    measure restic "$config" verify-data "$R/restic-repo" env ${procs:+GOMAXPROCS=$procs} \
      "$RESTIC" -r "$R/restic-repo" check --read-data
  done
fi
rm -rf "$WORK/data"

# ---------------------------------------------------------------------------
# 6. Table, targets and JSON
# ---------------------------------------------------------------------------

echo
BC_TREE_BYTES=$(tree_size "$PRISTINE" | cut -d' ' -f1) BC_RESTIC_VERSION=$RESTIC_VERSION \
BC_VORN_VERSION=$("$VORN" --version 2>/dev/null | head -n 1) \
python3 - "$MEASURES" "$R/repos.tsv" "$LOGS" "$RESULTS/check.json" <<'PY'
import json, os, sys, time
measures, repos_file, logs, out = sys.argv[1:5]
env = os.environ
repo_bytes = {}
with open(repos_file) as f:
    for line in f:
        name, size = line.split()
        repo_bytes[name] = int(size)
runs = {}
with open(measures) as f:
    for line in f:
        tool, config, op, wall, rss, user, sys_, size, load, status = line.rstrip("\n").split("\t")
        runs[(config, op)] = {"tool": tool, "config": config, "operation": op, "seconds": float(wall),
                              "cpu_seconds": float(user) + float(sys_), "peak_rss_bytes": int(rss) * 1024,
                              "load_before": float(load), "exit_status": int(status)}
floors = {}
for name in repo_bytes:
    path = os.path.join(logs, f"{name}.read_objects.json")
    if not os.path.exists(path):
        continue
    with open(path) as f:
        data = json.load(f)
    for b in data["benchmarks"]:
        kind = "read" if b["name"].startswith("BM_ReadObjects") else "read+open"
        # real_time per iteration, in the unit the benchmark reports.
        scale = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9, "s": 1.0}[b["time_unit"]]
        floors[(name, kind)] = {"seconds": b["real_time"] * scale, "cpu_seconds": b["cpu_time"] * scale}
MB, MiB = 1e6, 2**20
print("=" * 96)
print(f"tree: {int(env['BC_TREE_BYTES']) / MB:,.1f} MB; repositories: " +
      ", ".join(f"{n} {b / MB:,.1f} MB" for n, b in repo_bytes.items()))
print(f"vorn: {env['BC_VORN_VERSION']}" + (f"; restic: {env['BC_RESTIC_VERSION']}" if env["BC_RESTIC_VERSION"] else ""))
print()
print(f"{'run':20s} {'operation':16s} {'wall s':>8s} {'MB/s':>8s} {'CPU s':>7s} {'peak RSS':>10s} {'load':>5s}")
def repo_of(config):
    return "restic" if config.startswith("restic") else config
for r in runs.values():
    size = repo_bytes.get(repo_of(r["config"]), 0)
    print(f"{r['config']:20s} {r['operation']:16s} {r['seconds']:8.2f} {size / r['seconds'] / MB:8.1f} "
          f"{r['cpu_seconds']:7.2f} {r['peak_rss_bytes'] / MiB:6.0f} MiB {r['load_before']:5.2f}")
for (name, kind), f in floors.items():
    size = repo_bytes[name]
    print(f"{name:20s} {'floor: ' + kind:16s} {f['seconds']:8.2f} {size / f['seconds'] / MB:8.1f} "
          f"{f['cpu_seconds']:7.2f}")
busy = [r for r in runs.values() if r["load_before"] > 0.7]
if busy:
    print(f"note: {len(busy)} of {len(runs)} runs started on a busy machine (load above 0.7): times are upper bounds")
targets = []
restic = runs.get(("restic-default", "verify-data"))
for mode in ("repokey-blake2", "repokey"):
    name = f"vorn-{mode}"
    v = runs.get((name, "verify-data"))
    if not v:
        continue
    if restic:
        targets.append({"target": "check --verify-data at least as fast as restic check --read-data (all cores)",
                        "mode": mode, "value": restic["seconds"] / v["seconds"], "threshold": 1.0,
                        "result": "PASS" if v["seconds"] <= restic["seconds"] else "FAIL",
                        "detail": f"vorn {v['seconds']:.2f} s, restic {restic['seconds']:.2f} s"})
    floor = floors.get((name, "read+open"))
    if floor:
        ratio = v["seconds"] / floor["seconds"]
        targets.append({"target": "check --verify-data within 1.5x of reading and opening every object once",
                        "mode": mode, "value": ratio, "threshold": 1.5,
                        "result": "PASS" if ratio <= 1.5 else "FAIL",
                        "detail": f"vorn {v['seconds']:.2f} s, floor {floor['seconds']:.2f} s ({ratio:.2f}x)"})
if targets:
    print("\ntargets:")
    for t in targets:
        print(f"  {t['result']}  {t['target']:74s} {t['mode']:15s} {t['detail']}")
with open(out, "w") as f:
    json.dump({"date": time.strftime("%Y-%m-%dT%H:%M:%S"), "repository_bytes": repo_bytes,
               "runs": list(runs.values()),
               "floors": [{"repository": n, "kind": k, **v} for (n, k), v in floors.items()],
               "targets": targets}, f, indent=2)
print(f"\nJSON: {out}")
PY
