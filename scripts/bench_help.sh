#!/usr/bin/env bash
# Benchmark of the help: how long `vorn help`, `vorn help TOPIC`,
# `vorn help COMMAND` and `vorn COMMAND --help` (every command and
# sub-command) take from start to exit. The help command runs after the
# start-up self-check, like every command; `--help` is answered while the
# command line is parsed, before it. The target is 30 ms for each.
#
#   scripts/bench_help.sh [options]
#
# In one run it
#  1. installs what is missing and builds vorn in the Release tree of
#     scripts/bench.sh (build-bench/);
#  2. finds the commands, sub-commands and topics from the program's own
#     "No help available" message;
#  3. runs each help --runs times (after one untimed warm-up run) and
#     prints the median and the slowest run in milliseconds, then the
#     slowest median against the target.
#
# Options:
#   --runs N           timed runs of each help (default 20)
#   --vorn PATH        time this vorn binary instead of building one
#   --no-install       do not install missing packages
#   -h, --help         this text
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD
# shellcheck source=lib/bench_common.sh
source "$SRC/scripts/lib/bench_common.sh"

RUNS=20
TARGET_MS=30

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; }

while [ $# -gt 0 ]; do
  case $1 in
    --runs) RUNS=$2; shift 2 ;;
    --runs=*) RUNS=${1#*=}; shift ;;
    --vorn) VORN=$2; shift 2 ;;
    --vorn=*) VORN=${1#*=}; shift ;;
    --no-install) INSTALL=0; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "unknown option: $1 (see --help)" >&2; exit 2 ;;
  esac
done
case $RUNS in ''|*[!0-9]*) echo "--runs takes a number" >&2; exit 2 ;; esac
[ "$RUNS" -ge 1 ] || { echo "--runs must be at least 1" >&2; exit 2; }

# ---------------------------------------------------------------------------
# 1. The program
# ---------------------------------------------------------------------------

if [ "$INSTALL" -eq 1 ]; then bash "$SRC/scripts/install-deps.sh"; fi
targets=()
[ -z "$VORN" ] && targets+=(vorn)
build_release "${targets[@]}"

HOME_DIR=$(mktemp -d "${TMPDIR:-/tmp}/vorn-bench-help.XXXXXX")
trap 'rm -rf "$HOME_DIR"' EXIT
# The self-check runs as on every start; no per-user state is touched.
unset VORN_SELFTEST
export VORN_BASE_DIR=$HOME_DIR

# ---------------------------------------------------------------------------
# 2. What to time
# ---------------------------------------------------------------------------

# "    Commands: a, b, c" and "    Topics: x, y" of the usage error.
listed() { sed -n "s/^    $1: //p" | tr -d ',' ; }
COMMANDS=$("$VORN" help nothing-at-all 2>&1 | listed Commands || true)
TOPICS=$("$VORN" help nothing-at-all 2>&1 | listed Topics || true)
[ -n "$COMMANDS" ] || { echo "this vorn lists no commands" >&2; exit 2; }
CASES=("help")
for t in $TOPICS; do CASES+=("help $t"); done
for c in $COMMANDS; do
  CASES+=("$c --help" "help $c")
  # Sub-commands of a group: "Commands: key export, key import, ..."
  subs=$("$VORN" help "$c" nothing-at-all 2>&1 | listed Commands || true)
  read -r -a words <<<"$subs"
  group=1
  for ((k = 0; k < ${#words[@]}; k += 2)); do [ "${words[k]}" = "$c" ] || group=0; done
  if [ "$group" -eq 1 ]; then
    for ((k = 1; k < ${#words[@]}; k += 2)); do CASES+=("$c ${words[k]} --help"); done
  fi
done

# ---------------------------------------------------------------------------
# 3. Timed runs
# ---------------------------------------------------------------------------

now_us() { local t=${EPOCHREALTIME/[.,]/}; echo "$t"; }

echo
echo "== vorn help timings: $(nproc) cores, $(uname -r); $RUNS runs each (help runs the self-check, --help exits before it)"
printf '%-40s %10s %10s\n' "command" "median ms" "max ms"
WORST=0
WORST_CASE=""
for case in "${CASES[@]}"; do
  read -r -a argv <<<"$case"
  "$VORN" "${argv[@]}" >/dev/null
  times=()
  for _ in $(seq "$RUNS"); do
    start=$(now_us)
    "$VORN" "${argv[@]}" >/dev/null
    end=$(now_us)
    times+=($((end - start)))
  done
  read -r median max < <(printf '%s\n' "${times[@]}" | sort -n |
    awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
                              printf "%.2f %.2f\n", m / 1000, v[NR] / 1000 }')
  printf '%-40s %10s %10s\n' "vorn $case" "$median" "$max"
  if awk -v a="$median" -v b="$WORST" 'BEGIN { exit !(a > b) }'; then
    WORST=$median
    WORST_CASE=$case
  fi
done
echo
if awk -v a="$WORST" -v t="$TARGET_MS" 'BEGIN { exit !(a < t) }'; then
  echo "== slowest median: $WORST ms (vorn $WORST_CASE), target < $TARGET_MS ms: met"
else
  echo "== slowest median: $WORST ms (vorn $WORST_CASE), target < $TARGET_MS ms: NOT met"
fi
