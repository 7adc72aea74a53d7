#!/usr/bin/env bash
# Scale benchmark: a tree of a million small files, and repositories of
# millions of chunks, vorn beside restic (0.14).
#
#   scripts/bench_scale.sh [options]
#
# Part 1, many small files. Builds a tree of DIRS directories of 1000 files
# each, 0-4 KiB of random (incompressible) bytes per file, seeded (1000
# directories = 1,000,000 files; --quick: 100 = 100,000). Then, for RUNS
# rounds, vorn and restic interleaved (vorn round 1, restic round 1, vorn
# round 2, ...), each round with a new repository and a new cache:
#   first          first backup (tree in the page cache)
#   cold-first     the same with the tree's pages evicted from the page cache
#                  first (--cold; vmtouch -e of the tree only, so that other
#                  work on the machine keeps its cache)
#   unchanged      backup again, nothing changed
#   touched        backup again after touching every 100th file (1%)
#   check          check without data verification
#   verify-data    check --verify-data / check --read-data
#   list           list the files of the first archive / ls of its snapshot
#   restore        extract / restore the first archive into an empty directory
# and the floors on the same cores (RUNS times each): a stat walk (lstat of
# every entry), a walk that opens and fstats every file (what a backup must
# do at least), and a walk that reads every file. The walks are a small C
# program compiled here, visiting the tree in directory order.
#
# Part 2, many chunks (--skip-chunks leaves it out). Grows one repository
# per tool to each of CHUNKS (default 1, 2 and 4 million; --quick: 100 k,
# 200 k and 400 k) and measures at each size, once, peak RSS per chunk of:
#   vorn:   create (unchanged tree), check, info, cache resync (info after
#           the cache directory was deleted);
#   restic: backup (unchanged tree), check, stats, cache rebuild (stats
#           after the cache directory was deleted).
# vorn gets the chunks from one file of random bytes per step cut by the
# fixed chunker into 256-byte chunks (so that files cache entries do not
# count); restic, whose chunker cannot make blobs that small, from small
# unique files (one blob each, 200 bytes). For vorn the sizes of the
# repository index, the cache's chunks index and the files cache are
# printed per chunk as well: what the resident structures are made of.
# Disk: restic's small files take a block each (about 4 KiB per blob, 16 GB
# at 4 million); --quick needs a tenth of that.
#
# Every command runs pinned to CORES (taskset) with /usr/bin/time for CPU
# and peak RSS. The figures are printed as tables of medians and written as
# JSON to RESULTS/scale.json.
#
# Options:
#   --quick            the 100 k tree and the small chunk counts
#   --dirs N           directories of 1000 files (default 1000, --quick 100)
#   --chunks "A B C"   chunk counts of part 2
#   --runs N           rounds of part 1 (default 3)
#   --cores LIST       CPU list for taskset (default 0,1; "" = not pinned)
#   --cold             also time a first backup with the tree read from disk
#   --skip-chunks      leave part 2 out
#   --work DIR, --keep, --results DIR, --seed N, --vorn PATH, --skip-restic,
#   --no-install       as for scripts/bench_backup.sh
#   -h, --help         this text
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD
# shellcheck source=lib/bench_common.sh
source "$SRC/scripts/lib/bench_common.sh"

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; }

QUICK=0
DIRS=""
CHUNKS=""
RUNS=3
CORES=0,1
COLD=0
RUN_CHUNKS=1
while [ $# -gt 0 ]; do
  common_option "$@"
  if [ "$CONSUMED" -gt 0 ]; then shift "$CONSUMED"; continue; fi
  case $1 in
    --quick) QUICK=1; shift ;;
    --dirs) DIRS=$2; shift 2 ;;
    --dirs=*) DIRS=${1#*=}; shift ;;
    --chunks) CHUNKS=$2; shift 2 ;;
    --chunks=*) CHUNKS=${1#*=}; shift ;;
    --runs) RUNS=$2; shift 2 ;;
    --runs=*) RUNS=${1#*=}; shift ;;
    --cores) CORES=$2; shift 2 ;;
    --cores=*) CORES=${1#*=}; shift ;;
    --cold) COLD=1; shift ;;
    --skip-chunks) RUN_CHUNKS=0; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "unknown option: $1 (see --help)" >&2; exit 2 ;;
  esac
done
check_common_options
if [ -z "$DIRS" ]; then DIRS=1000; [ "$QUICK" -eq 1 ] && DIRS=100; fi
if [ -z "$CHUNKS" ]; then
  CHUNKS="1000000 2000000 4000000"
  [ "$QUICK" -eq 1 ] && CHUNKS="100000 200000 400000"
fi
case $DIRS in ''|*[!0-9]*) echo "--dirs takes a number" >&2; exit 2 ;; esac
case $RUNS in ''|*[!0-9]*|0) echo "--runs takes a positive number" >&2; exit 2 ;; esac
for c in $CHUNKS; do case $c in *[!0-9]*) echo "--chunks takes numbers" >&2; exit 2 ;; esac; done

# ---------------------------------------------------------------------------
# Tools, build, working directory
# ---------------------------------------------------------------------------

if [ "$COLD" -eq 1 ]; then prepare_tools util-linux gcc vmtouch; else prepare_tools util-linux gcc; fi
if [ -z "$VORN" ]; then build_release vorn; else build_release; fi
"$VORN" create --help >/dev/null 2>&1 || { echo "this vorn has no working 'create' command" >&2; exit 2; }
PIN=()
if [ -n "$CORES" ]; then
  command -v taskset >/dev/null || { echo "taskset (util-linux) is needed for --cores" >&2; exit 2; }
  PIN=(taskset -c "$CORES")
fi

make_work_dir scale
run_dirs scale
PASS=bench-scale-passphrase
export VORN_PASSPHRASE=$PASS VORN_NEW_PASSPHRASE=$PASS VORN_DISPLAY_PASSPHRASE=no RESTIC_PASSWORD=$PASS
export VORN_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes VORN_RELOCATED_REPO_ACCESS_IS_OK=yes

# The floors: a walk in directory order that stats, opens and fstats, or
# reads every regular file.
WALK="$R/walk"
cat >"$R/walk.c" <<'C'
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
static int mode; /* 0 stat, 1 open+fstat, 2 read */
static unsigned long long files, bytes;
static char buf[1 << 16];
static void walk(int dirfd) {
  DIR *d = fdopendir(dirfd);
  if (!d) { perror("fdopendir"); exit(1); }
  struct dirent *e;
  while ((e = readdir(d))) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    struct stat st;
    if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW)) { perror(e->d_name); exit(1); }
    if (S_ISDIR(st.st_mode)) {
      int sub = openat(dirfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (sub < 0) { perror(e->d_name); exit(1); }
      walk(sub);
    } else if (S_ISREG(st.st_mode)) {
      files++;
      if (mode == 0) continue;
      int fd = openat(dirfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NOATIME);
      if (fd < 0) fd = openat(dirfd, e->d_name, O_RDONLY | O_NOFOLLOW);
      if (fd < 0) { perror(e->d_name); exit(1); }
      if (fstat(fd, &st)) { perror(e->d_name); exit(1); }
      if (mode == 2) {
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) bytes += (unsigned long long)n;
      }
      close(fd);
    }
  }
  closedir(d);
}
int main(int argc, char **argv) {
  if (argc != 3) { fprintf(stderr, "usage: walk stat|open|read DIR\n"); return 2; }
  mode = !strcmp(argv[1], "stat") ? 0 : !strcmp(argv[1], "open") ? 1 : 2;
  int fd = open(argv[2], O_RDONLY | O_DIRECTORY);
  if (fd < 0) { perror(argv[2]); return 1; }
  walk(fd);
  printf("%llu files, %llu bytes read\n", files, bytes);
  return 0;
}
C
cc -O2 -o "$WALK" "$R/walk.c"

# ---------------------------------------------------------------------------
# Part 1: the tree of small files
# ---------------------------------------------------------------------------

# make_tree DIR DIRS SEED: DIRS directories of 1000 files of 0-4096 random
# bytes each; also writes DIR.touch, the list of every 100th file.
make_tree() {
  python3 - "$1" "$2" "$3" <<'PY'
import os, random, sys
root, dirs, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(seed)
touch = []
n = 0
for d in range(dirs):
    dpath = os.path.join(root, "d%04d" % d)
    os.makedirs(dpath)
    for f in range(1000):
        path = os.path.join(dpath, "f%04d" % f)
        with open(path, "wb") as fh:
            fh.write(rng.randbytes(rng.randint(0, 4096)))
        if n % 100 == 0:
            touch.append(os.path.relpath(path, os.path.dirname(root)))
        n += 1
with open(root + ".touch", "w") as fh:
    fh.write("\n".join(touch) + "\n")
PY
}

TREE="$WORK/scale"
stamp="dirs=$DIRS seed=$SEED"
if [ -f "$WORK/scale-tree.made" ] && [ "$(cat "$WORK/scale-tree.made")" = "$stamp" ] && [ -d "$TREE/data" ]; then
  echo "== reusing the tree $TREE ($stamp)"
else
  rm -rf "$TREE" "$WORK/scale-tree.made"
  mkdir -p "$TREE"
  echo "== making the tree ($stamp): $((DIRS * 1000)) files"
  t0=$(date +%s)
  make_tree "$TREE/data" "$DIRS" "$SEED"
  echo "   made in $(( $(date +%s) - t0 )) s"
  echo "$stamp" >"$WORK/scale-tree.made"
fi
read -r TREE_BYTES TREE_FILES < <(tree_size "$TREE/data")
echo
echo "== machine: $(nproc) cores, $(uname -r); pinned to: ${CORES:-nothing}; working directory $WORK"
echo "== tree: $TREE_BYTES bytes in $TREE_FILES regular files"
[ "$RUN_RESTIC" -eq 1 ] && echo "== $("$RESTIC" version | head -n 1)"
warm_read "$TREE" >/dev/null

# The commands below run in $WORK (measure does so): DATA is the tree.
DATA=scale/data
touch_files() { (cd "$TREE" && xargs -a "$TREE/data.touch" -d '\n' touch); }
# Only the tree's own pages leave the page cache: the rest of the machine
# (other measurements, the build) keeps its cache.
drop_caches() { sync; vmtouch -q -e "$TREE/data"; }

echo
echo "== part 1: $RUNS rounds, vorn and restic interleaved"
for round in $(seq 1 "$RUNS"); do
  echo "-- round $round"
  for c in stat open read; do
    measure floor "floor-$round" "walk-$c" "$TREE/data" "${PIN[@]}" "$WALK" "$c" "$TREE/data"
  done

  repo="$R/vorn-repo"
  rm -rf "$repo" "$R/home/vorn"
  export VORN_BASE_DIR="$R/home/vorn"
  "$VORN" init --encryption=repokey-blake2 "$repo" >"$LOGS/vorn-$round.init.log" 2>&1
  measure vorn "vorn-$round" first "$repo" "${PIN[@]}" "$VORN" create "$repo::first" "$DATA"
  if [ "$COLD" -eq 1 ]; then
    rm -rf "$repo" "$R/home/vorn"
    "$VORN" init --encryption=repokey-blake2 "$repo" >>"$LOGS/vorn-$round.init.log" 2>&1
    drop_caches
    measure vorn "vorn-$round" cold-first "$repo" "${PIN[@]}" "$VORN" create "$repo::first" "$DATA"
  fi
  measure vorn "vorn-$round" unchanged "$repo" "${PIN[@]}" "$VORN" create "$repo::unchanged" "$DATA"
  touch_files
  measure vorn "vorn-$round" touched "$repo" "${PIN[@]}" "$VORN" create "$repo::touched" "$DATA"
  measure vorn "vorn-$round" check "$repo" "${PIN[@]}" "$VORN" check "$repo"
  measure vorn "vorn-$round" verify-data "$repo" "${PIN[@]}" "$VORN" check --verify-data "$repo"
  measure vorn "vorn-$round" list "$repo" "${PIN[@]}" "$VORN" list "$repo::first"
  rm -rf "$R/restore"
  mkdir -p "$R/restore"
  measure vorn "vorn-$round" restore "$R/restore" "${PIN[@]}" sh -c 'cd "$1" && shift && exec "$@"' sh \
    "$R/restore" "$VORN" extract "$repo::first"
  rm -rf "$R/restore" "$repo" "$R/home/vorn"

  if [ "$RUN_RESTIC" -eq 1 ]; then
    rrepo="$R/restic-repo"
    rm -rf "$rrepo" "$R/home/restic-cache"
    export RESTIC_CACHE_DIR="$R/home/restic-cache"
    "$RESTIC" -r "$rrepo" init >"$LOGS/restic-$round.init.log" 2>&1
    measure restic "restic-$round" first "$rrepo" "${PIN[@]}" "$RESTIC" -r "$rrepo" backup "$DATA"
    if [ "$COLD" -eq 1 ]; then
      rm -rf "$rrepo" "$R/home/restic-cache"
      "$RESTIC" -r "$rrepo" init >>"$LOGS/restic-$round.init.log" 2>&1
      drop_caches
      measure restic "restic-$round" cold-first "$rrepo" "${PIN[@]}" "$RESTIC" -r "$rrepo" backup "$DATA"
    fi
    first_snapshot=$("$RESTIC" -r "$rrepo" snapshots --json | python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["short_id"])')
    measure restic "restic-$round" unchanged "$rrepo" "${PIN[@]}" "$RESTIC" -r "$rrepo" backup "$DATA"
    touch_files
    measure restic "restic-$round" touched "$rrepo" "${PIN[@]}" "$RESTIC" -r "$rrepo" backup "$DATA"
    measure restic "restic-$round" check "$rrepo" "${PIN[@]}" "$RESTIC" -r "$rrepo" check
    measure restic "restic-$round" verify-data "$rrepo" "${PIN[@]}" "$RESTIC" -r "$rrepo" check --read-data
    measure restic "restic-$round" list "$rrepo" "${PIN[@]}" "$RESTIC" -r "$rrepo" ls "$first_snapshot"
    rm -rf "$R/restore"
    mkdir -p "$R/restore"
    measure restic "restic-$round" restore "$R/restore" "${PIN[@]}" "$RESTIC" -r "$rrepo" restore \
      "$first_snapshot" --target "$R/restore"
    rm -rf "$R/restore" "$rrepo" "$R/home/restic-cache"
  else
    touch_files  # the same number of touches per round either way
  fi
done

# ---------------------------------------------------------------------------
# Part 2: many chunks
# ---------------------------------------------------------------------------

: >"$R/parts.tsv"
if [ "$RUN_CHUNKS" -eq 1 ]; then
  echo
  echo "== part 2: repositories of $CHUNKS chunks"
  grow="$R/grow"
  rm -rf "$grow"
  mkdir -p "$grow/vorn-src" "$grow/restic-src"
  export VORN_BASE_DIR="$R/home/grow-vorn" RESTIC_CACHE_DIR="$R/home/grow-restic-cache"
  vrepo="$grow/vorn-repo"
  rrepo="$grow/restic-repo"
  "$VORN" init --encryption=repokey-blake2 "$vrepo" >"$LOGS/grow-vorn.init.log" 2>&1
  [ "$RUN_RESTIC" -eq 1 ] && "$RESTIC" -r "$rrepo" init >"$LOGS/grow-restic.init.log" 2>&1
  have=0
  step=0
  for target in $CHUNKS; do
    step=$((step + 1))
    add=$((target - have))
    [ "$add" -gt 0 ] || continue
    echo "-- $target chunks (+$add)"
    # vorn: one file of random bytes, 256-byte fixed chunks.
    head -c $((add * 256)) /dev/urandom >"$grow/vorn-src/part$step"
    (cd "$grow" && "$VORN" create --chunker-params fixed,256 "$vrepo::grow$step" vorn-src) \
      >"$LOGS/grow-vorn-$step.create.log" 2>&1 || [ $? -eq 1 ]
    # restic: small unique files, one blob each.
    if [ "$RUN_RESTIC" -eq 1 ]; then
      python3 - "$grow/restic-src/part$step" "$add" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    d = os.path.join(root, "%05d" % (i // 1000))
    if i % 1000 == 0:
        os.makedirs(d)
    with open(os.path.join(d, "%03d" % (i % 1000)), "wb") as fh:
        fh.write(os.urandom(200))
PY
      (cd "$grow" && "$RESTIC" -r "$rrepo" backup restic-src) >"$LOGS/grow-restic-$step.backup.log" 2>&1 || [ $? -eq 3 ]
    fi
    have=$target
    # Measured once per size; the chunk count is the size label.
    TREE_BYTES=$((target * 256))
    measure vorn "grow-$target" create "$vrepo" "${PIN[@]}" sh -c 'cd "$1" && shift && exec "$@"' sh "$grow" \
      "$VORN" create --chunker-params fixed,256 "$vrepo::again$step" vorn-src
    measure vorn "grow-$target" check "$vrepo" "${PIN[@]}" "$VORN" check "$vrepo"
    measure vorn "grow-$target" info "$vrepo" "${PIN[@]}" "$VORN" info "$vrepo"
    cache_dir=$(find "$VORN_BASE_DIR" -name chunks -path '*cache*' -printf '%h\n' | head -n 1)
    index=$(find "$vrepo" -maxdepth 1 -name 'index.*' -printf '%s\n' | sort -n | tail -n 1)
    chunks_size=$(stat -c %s "$cache_dir/chunks" 2>/dev/null || echo 0)
    files_size=$(stat -c %s "$cache_dir/files" 2>/dev/null || echo 0)
    printf '%s\t%s\t%s\t%s\n' "$target" "${index:-0}" "$chunks_size" "$files_size" >>"$R/parts.tsv"
    rm -rf "$cache_dir"
    measure vorn "grow-$target" resync "$vrepo" "${PIN[@]}" "$VORN" info "$vrepo"
    if [ "$RUN_RESTIC" -eq 1 ]; then
      measure restic "grow-$target" create "$rrepo" "${PIN[@]}" sh -c 'cd "$1" && shift && exec "$@"' sh "$grow" \
        "$RESTIC" -r "$rrepo" backup restic-src
      measure restic "grow-$target" check "$rrepo" "${PIN[@]}" "$RESTIC" -r "$rrepo" check
      measure restic "grow-$target" info "$rrepo" "${PIN[@]}" "$RESTIC" -r "$rrepo" stats --mode raw-data
      rm -rf "$RESTIC_CACHE_DIR"
      measure restic "grow-$target" resync "$rrepo" "${PIN[@]}" "$RESTIC" -r "$rrepo" stats --mode raw-data
    fi
  done
  rm -rf "$grow"
fi

# ---------------------------------------------------------------------------
# Tables, targets and JSON
# ---------------------------------------------------------------------------

echo
SC_FILES=$TREE_FILES SC_RUNS=$RUNS SC_CORES=$CORES SC_VORN_VERSION=$("$VORN" --version 2>/dev/null | head -n 1) \
SC_RESTIC_VERSION=$([ "$RUN_RESTIC" -eq 1 ] && "$RESTIC" version | head -n 1 || true) \
python3 - "$MEASURES" "$R/parts.tsv" "$RESULTS/scale.json" <<'PY'
import json, os, statistics, sys, time
measures, parts_file, out = sys.argv[1:4]
env = os.environ
rows = []
with open(measures) as f:
    for line in f:
        tool, config, op, wall, rss, user, sys_, size, load, status = line.rstrip("\n").split("\t")
        rows.append(dict(tool=tool, config=config, op=op, wall=float(wall), rss_kib=int(rss),
                         cpu=float(user) + float(sys_), size=int(size), load=float(load)))

def med(values):
    return statistics.median(values) if values else None

result = {"time": time.strftime("%Y-%m-%dT%H:%M:%S"), "files": int(env["SC_FILES"]), "runs": int(env["SC_RUNS"]),
          "cores": env["SC_CORES"], "vorn": env["SC_VORN_VERSION"], "restic": env["SC_RESTIC_VERSION"],
          "files_part": {}, "chunks_part": []}
part1 = [r for r in rows if not r["config"].startswith("grow-")]
ops = ["first", "cold-first", "unchanged", "touched", "check", "verify-data", "list", "restore"]
print("Part 1: %d files, medians of %s rounds (wall s / CPU s / peak RSS MiB)" % (result["files"], result["runs"]))
print("%-12s %24s %24s %8s" % ("operation", "vorn", "restic", "ratio"))
for op in ops:
    entry = {}
    for tool in ("vorn", "restic"):
        sel = [r for r in part1 if r["tool"] == tool and r["op"] == op]
        if sel:
            entry[tool] = {"wall": med([r["wall"] for r in sel]), "cpu": med([r["cpu"] for r in sel]),
                           "rss_mib": med([r["rss_kib"] for r in sel]) / 1024, "runs": len(sel)}
    if not entry:
        continue
    result["files_part"][op] = entry
    def cell(t):
        e = entry.get(t)
        return "%8.2f %7.2f %7.0f" % (e["wall"], e["cpu"], e["rss_mib"]) if e else "%24s" % "-"
    ratio = ""
    if "vorn" in entry and "restic" in entry and entry["restic"]["wall"] > 0:
        ratio = "%.2fx" % (entry["vorn"]["wall"] / entry["restic"]["wall"])
        entry["ratio"] = entry["vorn"]["wall"] / entry["restic"]["wall"]
    print("%-12s %s %s %8s" % (op, cell("vorn"), cell("restic"), ratio))
floors = {}
for c in ("stat", "open", "read"):
    sel = [r for r in part1 if r["tool"] == "floor" and r["op"] == "walk-" + c]
    if sel:
        floors[c] = {"wall": med([r["wall"] for r in sel]), "cpu": med([r["cpu"] for r in sel])}
        print("floor %-6s %8.2f s wall, %6.2f s CPU" % (c, floors[c]["wall"], floors[c]["cpu"]))
result["floors"] = floors

fp = result["files_part"]
def target(text, value, limit):
    if value is None:
        return
    print("  %-62s %6.2f (target <= %.2f) %s" % (text, value, limit, "ok" if value <= limit else "MISSED"))
print("Targets:")
if "first" in fp and "ratio" in fp["first"]:
    target("first backup, page cache: vorn / restic", fp["first"]["ratio"], 0.4)
if "cold-first" in fp and "ratio" in fp["cold-first"]:
    target("first backup from disk: vorn / restic", fp["cold-first"]["ratio"], 0.5)
if "unchanged" in fp and "ratio" in fp["unchanged"]:
    target("unchanged re-backup: vorn / restic", fp["unchanged"]["ratio"], 0.2)
if "unchanged" in fp and "vorn" in fp["unchanged"] and "open" in floors and floors["open"]["wall"] > 0:
    target("unchanged re-backup: vorn / open-and-fstat walk", fp["unchanged"]["vorn"]["wall"] / floors["open"]["wall"], 2.0)
if "check" in fp and "ratio" in fp["check"]:
    target("check: vorn / restic", fp["check"]["ratio"], 0.5)
for op in ops:
    e = fp.get(op, {})
    if "vorn" in e and "restic" in e:
        target("peak RSS, %s: vorn / restic" % op, e["vorn"]["rss_mib"] / max(e["restic"]["rss_mib"], 1e-9), 1.0)

parts = {}
with open(parts_file) as f:
    for line in f:
        n, index, chunks, files = (int(x) for x in line.split())
        parts[n] = (index, chunks, files)
grow = [r for r in rows if r["config"].startswith("grow-")]
if grow:
    print()
    print("Part 2: peak RSS per chunk (bytes), wall s in brackets")
    print("%10s %-7s %22s %22s" % ("chunks", "command", "vorn", "restic"))
    for n in sorted({int(r["config"][5:]) for r in grow}):
        entry = {"chunks": n}
        for op in ("create", "check", "info", "resync"):
            cells = []
            for tool in ("vorn", "restic"):
                sel = [r for r in grow if r["config"] == "grow-%d" % n and r["tool"] == tool and r["op"] == op]
                if sel:
                    per = sel[0]["rss_kib"] * 1024 / n
                    entry.setdefault(tool, {})[op] = {"rss_bytes_per_chunk": per, "wall": sel[0]["wall"]}
                    cells.append("%12.0f (%6.2f)" % (per, sel[0]["wall"]))
                else:
                    cells.append("%22s" % "-")
            print("%10d %-7s %s %s" % (n, op, cells[0], cells[1]))
        if n in parts:
            index, chunks, files = parts[n]
            entry["vorn_files_per_chunk"] = {"repository_index": index / n, "chunks_index": chunks / n,
                                             "files_cache": files / n}
            print("%10s vorn on disk per chunk: repository index %.1f, chunks index %.1f, files cache %.2f bytes"
                  % ("", index / n, chunks / n, files / n))
        result["chunks_part"].append(entry)
with open(out, "w") as f:
    json.dump(result, f, indent=2, sort_keys=True)
print()
print("JSON: " + out)
PY
