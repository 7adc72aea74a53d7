#!/usr/bin/env bash
# Builds the benchmark programs (bench/NAME_bench.cpp, Google Benchmark) in a
# Release tree and runs them, printing their tables and a summary of the
# figures that have targets.
#
#   scripts/bench.sh [NAME...]        # default: every bench/*_bench.cpp
#
# Each program's results are kept as JSON in build-bench/results/NAME.json.
# A new bench program is built, run and its table shown without further
# changes; to give it lines in the summary, add a function for it to the
# SUMMARIES table of the Python part at the end of this script.
#
# Environment:
#   VORN_BENCH_BUILD_DIR   build tree (default build-bench)
#   VORN_BENCH_JOBS        compile jobs (default 2)
#   VORN_BENCH_DIR         directory for the data the disk benchmarks write
#                          (default: a fresh directory under build-bench,
#                          i.e. the disk of the source tree)
#   VORN_BENCH_ARGS        extra arguments for every program
#                          (e.g. --benchmark_filter=Put)
#   VORN_BENCH_<NAME>_ARGS extra arguments for one program
#                          (e.g. VORN_BENCH_REPOSITORY_ARGS)
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${VORN_BENCH_BUILD_DIR:-build-bench}
JOBS=${VORN_BENCH_JOBS:-2}

names=()
if [ $# -gt 0 ]; then
  for name in "$@"; do
    name=${name%_bench}
    [ -f "bench/${name}_bench.cpp" ] || { echo "no benchmark bench/${name}_bench.cpp" >&2; exit 2; }
    names+=("$name")
  done
else
  for src in bench/*_bench.cpp; do
    names+=("$(basename "$src" _bench.cpp)")
  done
fi

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_BENCHMARKS=ON \
  -DVORN_BUILD_TESTS=OFF -DVORN_SANITIZE=OFF >/dev/null
targets=()
for name in "${names[@]}"; do targets+=("${name}_bench"); done
ninja -C "$BUILD" -j"$JOBS" "${targets[@]}"

data_dir=${VORN_BENCH_DIR:-$PWD/$BUILD/data}
mkdir -p "$data_dir" "$BUILD/results"
export VORN_BENCH_DIR=$data_dir

echo
echo "== machine: $(nproc) cores, $(uname -r); data directory $data_dir ($(df -h "$data_dir" | awk 'NR==2 {print $1 ", " $4 " free"}'))"
status=0
for name in "${names[@]}"; do
  upper=$(echo "$name" | tr '[:lower:]-' '[:upper:]_')
  extra_var="VORN_BENCH_${upper}_ARGS"
  echo
  echo "== ${name}_bench"
  # shellcheck disable=SC2086
  if ! "$BUILD/${name}_bench" --benchmark_out="$BUILD/results/$name.json" --benchmark_out_format=json \
      ${VORN_BENCH_ARGS:-} ${!extra_var:-}; then
    echo "== ${name}_bench failed" >&2
    status=1
  fi
done

echo
python3 - "$BUILD/results" "${names[@]}" <<'PY' || status=1
import json, os, sys

results_dir, names = sys.argv[1], sys.argv[2:]

def load(name):
    path = os.path.join(results_dir, name + ".json")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return {b["name"]: b for b in json.load(f)["benchmarks"] if b.get("run_type", "iteration") == "iteration"}

def find(results, prefix):
    for name, b in results.items():
        if name == prefix or name.startswith(prefix + "/"):
            return b
    return None

def mib_s(b):
    return b["bytes_per_second"] / 2**20 if b and "bytes_per_second" in b else None

def fmt(v, unit="", digits=1):
    return "n/a" if v is None else f"{v:,.{digits}f}{unit}"

def seconds(b):
    if not b:
        return None
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
    return b["real_time"] * scale

def summary_hashindex(r):
    print("hash index, 10 million 32-byte keys:")
    for label, name in [("NSIndex insert", "BM_NSIndexInsert"), ("NSIndex lookup (hit)", "BM_NSIndexLookupHit"),
                        ("ChunkIndex insert", "BM_ChunkIndexInsert"), ("ChunkIndex lookup (hit)", "BM_ChunkIndexLookupHit"),
                        ("ChunkIndex lookup (miss)", "BM_ChunkIndexLookupMiss")]:
        b = find(r, name)
        if not b:
            continue
        line = f"  {label:26s} {fmt(b.get('items_per_second', 0) / 1e6, ' M/s', 2):>12s}"
        if "B/entry" in b:
            line += f"   {b['B/entry']:.1f} bytes of memory per entry (bucket {b['bucket_B']:.0f} B, load {b['load']:.2f})"
        print(line)

def summary_repository(r):
    print("segment log / repository:")
    raw_w, put = find(r, "BM_RawSequentialWrite"), find(r, "BM_Put1MiB")
    if raw_w and put:
        ratio = put["bytes_per_second"] / raw_w["bytes_per_second"]
        verdict = "ok" if ratio >= 0.8 else "BELOW the 80% target"
        print(f"  PUT of 1 MiB objects       {fmt(mib_s(put), ' MiB/s'):>12s} = {ratio:.0%} of raw sequential write "
              f"{fmt(mib_s(raw_w), ' MiB/s')} (same volume, same directory, synced) -> {verdict}")
    for label, name in [("random get, 4 KiB objects", "Populated/RandomGet/20000/4096"),
                        ("random get, 1 MiB objects", "Populated/RandomGet/200/1048576")]:
        b = find(r, name)
        if b:
            print(f"  {label:26s} {fmt(b.get('items_per_second'), ' gets/s', 0):>12s}   {fmt(mib_s(b), ' MiB/s')}")
    b = find(r, "Populated/ReplayFromScratch/1000000/100")
    if b:
        print(f"  replay, 1 million objects  {fmt(seconds(b), ' s', 2):>12s}")
    raw_r, check = find(r, "Populated/RawRead/500/1048576"), find(r, "Populated/Check/500/1048576")
    if check:
        line = f"  check                      {fmt(mib_s(check) * 1.048576 if mib_s(check) else None, ' MB/s'):>12s}"
        if raw_r:
            line += (f" = {check['bytes_per_second'] / raw_r['bytes_per_second']:.0%} of raw read "
                     f"{fmt(mib_s(raw_r) * 1.048576, ' MB/s')} of the same segment files (page cache dropped)")
        print(line)
    b = find(r, "BM_CommitSmallTransaction")
    if b:
        print(f"  commit of a small transaction {fmt(seconds(b) * 1e3, ' ms', 2):>9s}")

SUMMARIES = {"hashindex": summary_hashindex, "repository": summary_repository}

print("== summary")
for name in names:
    results = load(name)
    if results is None:
        print(f"{name}: no results")
    elif name in SUMMARIES:
        SUMMARIES[name](results)
PY
exit $status
