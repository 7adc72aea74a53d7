# Shared parts of the end-to-end benchmarks (scripts/bench_*.sh): the
# options they share, the Release build, packages, the benchmark tree and
# working directory, page-cache warming and the timing of one command.
# Sourced, not run. Expects SRC (the checkout) to be set by the caller, and
# `set -euo pipefail`.

# Defaults of the shared options (a script may change them after sourcing).
BUILD=${VORN_BENCH_BUILD_DIR:-build-bench}
JOBS=${VORN_BENCH_JOBS:-2}
WORK=""
KEEP=0
RESULTS=""
SEED=1
SCALE=1
SMALL_FILES=20000
RUN_RESTIC=1
INSTALL=1
VORN=""

# common_option ARGS...: takes the option at the front of ARGS if it is one
# of the shared ones (--work, --keep, --results, --seed, --scale,
# --small-files, --vorn, --skip-restic, --no-install, each value option
# also as --opt=VALUE) and sets CONSUMED to the number of words it used
# (0: not a shared option).
common_option() {
  CONSUMED=0
  local opt=$1 value="" with_value=1
  case $opt in
    --*=*) value=${opt#*=}; opt=${opt%%=*}; with_value=0 ;;
  esac
  case $opt in
    --work|--results|--seed|--scale|--small-files|--vorn)
      if [ $with_value -eq 1 ]; then
        [ $# -ge 2 ] || { echo "$opt needs a value" >&2; exit 2; }
        value=$2
        CONSUMED=2
      else
        CONSUMED=1
      fi
      case $opt in
        --work) WORK=$value ;;
        --results) RESULTS=$value ;;
        --seed) SEED=$value ;;
        --scale) SCALE=$value ;;
        --small-files) SMALL_FILES=$value ;;
        --vorn) VORN=$value ;;
      esac ;;
    --keep) KEEP=1; CONSUMED=1 ;;
    --skip-restic) RUN_RESTIC=0; CONSUMED=1 ;;
    --no-install) INSTALL=0; CONSUMED=1 ;;
  esac
}

# Refuses malformed values of the shared options.
check_common_options() {
  case $SEED in ''|*[!0-9]*) echo "--seed takes a number" >&2; exit 2 ;; esac
  case $SMALL_FILES in ''|*[!0-9]*) echo "--small-files takes a number" >&2; exit 2 ;; esac
  case $SCALE in ''|*[!0-9.]*) echo "--scale takes a number" >&2; exit 2 ;; esac
}

# prepare_tools EXTRA_PACKAGES...: finds the dataset tools, installs the
# build dependencies (unless --no-install) and the packages every benchmark
# needs (time, bc, python3, restic unless --skip-restic) plus EXTRA_PACKAGES,
# and sets RESTIC (empty with --skip-restic).
prepare_tools() {
  find_data_tools
  if [ "$INSTALL" -eq 1 ]; then bash "$SRC/scripts/install-deps.sh"; fi
  local extra=(time bc python3 "$@")
  [ "$RUN_RESTIC" -eq 1 ] && extra+=(restic)
  ensure_packages "${extra[@]}"
  [ -x /usr/bin/time ] || { echo "/usr/bin/time (package time) is needed for the peak RSS" >&2; exit 2; }
  RESTIC=""
  if [ "$RUN_RESTIC" -eq 1 ]; then
    RESTIC=$(command -v restic) || { echo "restic not found" >&2; exit 2; }
  fi
}

# build_release TARGETS...: configures the Release tree $BUILD (that of
# scripts/bench.sh) and builds TARGETS in it; then makes BUILD, VORN (this
# build's vorn unless --vorn named one) and RESULTS (default BUILD/results,
# created) absolute.
build_release() {
  cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_BENCHMARKS=ON \
    -DVORN_BUILD_TESTS=OFF -DVORN_SANITIZE=OFF >/dev/null
  [ $# -gt 0 ] && ninja -C "$BUILD" -j"$JOBS" "$@"
  BUILD=$(cd "$BUILD" && pwd)
  if [ -n "$VORN" ]; then
    VORN=$(cd "$(dirname "$VORN")" && pwd)/$(basename "$VORN")
  else
    VORN="$BUILD/vorn"
  fi
  RESULTS=${RESULTS:-$BUILD/results}
  mkdir -p "$RESULTS"
  RESULTS=$(cd "$RESULTS" && pwd)
}

# run_dirs NAME: the per-run places under $WORK, emptied: LOGS
# ($WORK/NAME-logs), MEASURES ($WORK/NAME-measures.tsv) and R
# ($WORK/NAME-run, with R/home); at exit the logs are copied to
# RESULTS/NAME-logs and, unless --keep, the run's places (or the whole
# working directory when it was made for this run) are removed.
run_dirs() {
  RUN_NAME=$1
  LOGS="$WORK/$1-logs"
  MEASURES="$WORK/$1-measures.tsv"
  R="$WORK/$1-run"
  rm -rf "$LOGS" "$R"
  mkdir -p "$LOGS" "$R/home"
  : >"$MEASURES"
  trap cleanup_run_dirs EXIT
}

cleanup_run_dirs() {
  if [ -d "$LOGS" ]; then
    rm -rf "$RESULTS/$RUN_NAME-logs"
    cp -r "$LOGS" "$RESULTS/$RUN_NAME-logs" 2>/dev/null || true
  fi
  if [ "$KEEP" -eq 0 ]; then
    if [ "$CREATED_WORK" -eq 1 ]; then rm -rf "$WORK"; else rm -rf "$R" "$LOGS" "$MEASURES"; fi
  fi
}

# make_work_dir NAME: uses --work (created if needed) or a new directory
# vorn-bench-NAME.XXXXXX under ${TMPDIR:-/var/tmp}; makes WORK absolute and
# sets CREATED_WORK (1: ours, removed at the end unless --keep).
make_work_dir() {
  if [ -z "$WORK" ]; then
    WORK=$(mktemp -d "${TMPDIR:-/var/tmp}/vorn-bench-$1.XXXXXX")
    CREATED_WORK=1
  else
    mkdir -p "$WORK"
    CREATED_WORK=0
  fi
  WORK=$(cd "$WORK" && pwd)
}

# Finds make_dataset.sh / edit_dataset.sh: VORN_BENCH_DATA_TOOLS, else the
# shared bench directory next to the checkout. Sets DATA_TOOLS.
find_data_tools() {
  DATA_TOOLS=${VORN_BENCH_DATA_TOOLS:-}
  if [ -z "$DATA_TOOLS" ]; then
    local d
    for d in "$SRC/../shared/bench" "$SRC/../../shared/bench"; do
      if [ -f "$d/make_dataset.sh" ]; then DATA_TOOLS=$(cd "$d" && pwd); break; fi
    done
  fi
  if [ -z "$DATA_TOOLS" ] || [ ! -f "$DATA_TOOLS/make_dataset.sh" ] || [ ! -f "$DATA_TOOLS/edit_dataset.sh" ]; then
    echo "make_dataset.sh / edit_dataset.sh not found; set VORN_BENCH_DATA_TOOLS" >&2
    exit 2
  fi
}

# Installs the Debian packages given whose status is not "installed", the
# same way scripts/install-deps.sh does (nothing with INSTALL=0).
ensure_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$INSTALL" -eq 0 ]; then
    echo "missing packages: ${missing[*]} (not installed: --no-install)" >&2
    return 1
  fi
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "== installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Makes the seeded tree in $WORK/pristine, or reuses the one a run with the
# same seed and sizes left there. Sets PRISTINE.
make_or_reuse_tree() {
  PRISTINE="$WORK/pristine"
  local stamp="seed=$SEED scale=$SCALE small_files=$SMALL_FILES"
  if [ -f "$WORK/pristine.made" ] && [ "$(cat "$WORK/pristine.made")" = "$stamp" ] && [ -d "$PRISTINE" ]; then
    echo "== reusing the tree $PRISTINE ($stamp)"
  else
    rm -rf "$PRISTINE" "$WORK/pristine.made"
    echo "== making the tree ($stamp) in $PRISTINE"
    SCALE=$SCALE SMALL_FILES=$SMALL_FILES bash "$DATA_TOOLS/make_dataset.sh" "$PRISTINE" "$SEED"
    echo "$stamp" >"$WORK/pristine.made"
  fi
}

# Bytes and number of the regular files (hard-linked files once): the input
# all MB/s figures refer to.
tree_size() {
  find "$1" -type f -printf '%D:%i %s\n' | awk '!seen[$1]++ { s += $2; n++ } END { printf "%d %d\n", s, n }'
}

# Reads the whole tree once (into the page cache) and prints the seconds it
# took. GNU tar does not read file contents when it writes to /dev/null
# itself, hence the pipe.
warm_read() {
  local t0 t1
  t0=$(date +%s.%N)
  tar -cf - -C "$1" . | cat >/dev/null
  t1=$(date +%s.%N)
  printf '%.3f\n' "$(echo "$t1 - $t0" | bc -l)"
}

# measure TOOL CONFIG OPERATION SIZE_PATH COMMAND...: runs COMMAND in $WORK
# with output to $LOGS/CONFIG.OPERATION.log and appends a line to $MEASURES:
# tool, config, operation, wall seconds, peak RSS (KiB), user and system CPU
# seconds, the size of SIZE_PATH afterwards (the repository, or the
# restored tree), the load average before the run and the exit status.
# MB/s in the printed line refers to $TREE_BYTES. The status that means
# "finished, with warnings" (vorn 1, restic 3) still counts as a run.
measure() {
  local tool=$1 config=$2 op=$3 size_path=$4
  shift 4
  local log="$LOGS/$config.$op.log" tfile="$LOGS/$config.$op.time"
  local load t0 t1 status=0
  # Write-back left by the untimed steps before (making a repository,
  # removing the last run's output) must not be charged to this run.
  sync
  load=$(cut -d' ' -f1 /proc/loadavg)
  t0=$(date +%s.%N)
  (cd "$WORK" && /usr/bin/time -f '%M %U %S' -o "$tfile" "$@") >"$log" 2>&1 || status=$?
  t1=$(date +%s.%N)
  local warned=0
  if [ $status -ne 0 ]; then
    if { [ "$tool" = vorn ] && [ $status -eq 1 ]; } || { [ "$tool" = restic ] && [ $status -eq 3 ]; }; then
      warned=1
    else
      echo "   $config $op FAILED (exit $status), last lines of $log:"
      tail -n 5 "$log" | sed 's/^/     /'
      return $status
    fi
  fi
  local rss user sys wall size_bytes=0
  read -r rss user sys < <(tail -n 1 "$tfile")
  wall=$(echo "$t1 - $t0" | bc -l)
  [ -e "$size_path" ] && size_bytes=$(du -sb "$size_path" | cut -f1)
  printf '%s\t%s\t%s\t%.3f\t%s\t%s\t%s\t%s\t%s\t%s\n' "$tool" "$config" "$op" "$wall" "$rss" "$user" "$sys" \
    "$size_bytes" "$load" "$status" >>"$MEASURES"
  printf '   %-22s %-10s %8.2f s  %7.1f MB/s  cpu %6.2f s  peak RSS %6.0f MiB  size %8.1f MB  (load before %s)\n' \
    "$config" "$op" "$wall" "$(echo "$TREE_BYTES / $wall / 1000000" | bc -l)" "$(echo "$user + $sys" | bc -l)" \
    "$(echo "$rss / 1024" | bc -l)" "$(echo "$size_bytes / 1000000" | bc -l)" "$load"
  if [ $warned -eq 1 ]; then
    echo "   (finished with warnings, exit $status; first ones from $log:)"
    grep -v '^Command exited' "$log" | head -n 3 | sed 's/^/     /'
  fi
  if [ "$(echo "$load > 0.7" | bc -l)" -eq 1 ]; then
    echo "   (the machine was busy before this run: load average $load)"
  fi
}
