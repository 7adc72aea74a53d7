#!/usr/bin/env bash
# End-to-end benchmark of remote repositories: the same operations on a
# local repository, on a repository reached through a private sshd on
# 127.0.0.1 (with and without 20 ms of added round-trip latency), and with
# restic over sftp to the same sshd.
#
#   scripts/bench_remote.sh [options]
#
# In one run it
#  1. installs what is missing and builds vorn in the Release tree of
#     scripts/bench.sh (build-bench/);
#  2. makes (or reuses, see --work) the benchmark tree of make_dataset.sh;
#  3. starts sshd on a free port of 127.0.0.1 with its own host key, user
#     key and authorized_keys in the working directory;
#  4. for each configuration (local; remote: ssh's default cipher;
#     remote-aes: ssh with -o Ciphers=aes128-gcm@openssh.com; remote-20ms:
#     default cipher with 20 ms of added round trip; restic-sftp) times the
#     first backup, an unchanged re-backup, a restore and a check that reads
#     all data, --runs times with the configurations interleaved; everything
#     (vorn, ssh, sshd with its sessions and vorn serve, restic) runs pinned
#     to the same CPUs (taskset); for the remote runs the CPU time of ssh, of
#     sshd (its own share) and of vorn serve is reported separately, and the
#     peak RSS of client and server;
#  5. times `vorn list` of an archive of --list-items empty files, with and
#     without latency;
#  6. backs up --ratelimit-mib MiB of random data with --upload-ratelimit
#     10240 and reports the average upload rate;
#  7. prints the figures, a table of the medians over the runs with each
#     remote figure as a multiple of the local one, and writes them to
#     RESULTS/remote-measures.tsv.
#
# Options:
#   --work DIR, --keep, --results DIR, --seed N, --scale X, --small-files N,
#   --vorn PATH, --skip-restic, --no-install   as for scripts/bench_backup.sh
#   --cpus N           CPUs the runs are pinned to: 0 to N-1 (default 2)
#   --cores LIST       CPU list for taskset instead (e.g. 8,9 or 8,9,12,13)
#   --runs N           repetitions of the series of step 4 (default 1)
#   --configs LIST     configurations of step 4, blank- or comma-separated
#                      (default "local remote remote-aes remote-20ms")
#   --phases LIST      steps to run of "series list ratelimit" (default all)
#   --list-items N     items of the listed archive (default 100000)
#   --ratelimit-mib N  MiB uploaded in the rate-limit run (default 150)
#   -h, --help         this text
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD
# shellcheck source=lib/bench_common.sh
source "$SRC/scripts/lib/bench_common.sh"

CPUS=2
CORES=""
RUNS=1
CONFIGS="local remote remote-aes remote-20ms"
PHASES="series list ratelimit"
LIST_ITEMS=100000
RATELIMIT_MIB=150

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; }

while [ $# -gt 0 ]; do
  common_option "$@"
  if [ "$CONSUMED" -gt 0 ]; then shift "$CONSUMED"; continue; fi
  case $1 in
    --cpus) CPUS=$2; shift 2 ;;
    --cores) CORES=$2; shift 2 ;;
    --cores=*) CORES=${1#*=}; shift ;;
    --runs) RUNS=$2; shift 2 ;;
    --configs) CONFIGS=${2//,/ }; shift 2 ;;
    --phases) PHASES=${2//,/ }; shift 2 ;;
    --list-items) LIST_ITEMS=$2; shift 2 ;;
    --ratelimit-mib) RATELIMIT_MIB=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done
check_common_options
case $RUNS in ''|*[!0-9]*|0) echo "--runs takes a positive number" >&2; exit 2 ;; esac
for c in $CONFIGS; do
  case $c in local|remote|remote-aes|remote-20ms) ;; *) echo "unknown configuration $c" >&2; exit 2 ;; esac
done
has_phase() { case " $PHASES " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }

prepare_tools openssh-server openssh-client
build_release vorn
make_work_dir remote
make_or_reuse_tree
run_dirs remote
read -r TREE_BYTES TREE_FILES < <(tree_size "$PRISTINE")
[ -n "$CORES" ] || CORES="0-$((CPUS - 1))"
PIN=(taskset -c "$CORES")
echo "== tree: $TREE_FILES files, $((TREE_BYTES / 1048576)) MiB; runs pinned to CPUs $CORES"

# ---- sshd ----
S="$R/sshd"
mkdir -p "$S"
for k in host_key user_key; do ssh-keygen -q -t ed25519 -N '' -f "$S/$k"; done
cp "$S/user_key.pub" "$S/authorized_keys"
chmod 600 "$S/authorized_keys"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
USER_NAME=$(id -un)
cat >"$S/sshd_config" <<CFG
Port $PORT
ListenAddress 127.0.0.1
HostKey $S/host_key
PidFile $S/sshd.pid
AuthorizedKeysFile $S/authorized_keys
StrictModes no
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
Subsystem sftp internal-sftp
CFG
[ "$(id -u)" -eq 0 ] && mkdir -p /run/sshd
# Pinned like the clients: its sessions, their encryption and vorn serve
# share the client's CPUs, as on a machine that serves itself.
"${PIN[@]}" /usr/sbin/sshd -D -e -f "$S/sshd_config" 2>"$LOGS/sshd.log" &
SSHD_PID=$!
stop_sshd() { kill "$SSHD_PID" 2>/dev/null || true; wait "$SSHD_PID" 2>/dev/null || true; cleanup_run_dirs; }
trap stop_sshd EXIT
for _ in $(seq 100); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $PORT), 1)" 2>/dev/null && break
  sleep 0.1
done
SSH_OPTS="-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR -i $S/user_key"

# ssh, and vorn serve on the far side, each under /usr/bin/time: their CPU
# and peak RSS go to files named after the operation being measured.
OPFILE="$R/current-op"
cat >"$R/ssh-timed" <<SH
#!/bin/sh
exec /usr/bin/time -a -f '%e %M %U %S' -o "$LOGS/\$(cat $OPFILE).ssh.time" ssh $SSH_OPTS "\$@"
SH
cat >"$R/serve-timed" <<SH
#!/bin/sh
VORN_SELFTEST=disabled; export VORN_SELFTEST
exec /usr/bin/time -a -f '%e %M %U %S' -o "$LOGS/\$(cat $OPFILE).serve.time" $VORN "\$@"
SH
# 20 ms round trip: every piece of data is held back 10 ms in each direction.
cat >"$R/delay-relay" <<'PY'
#!/usr/bin/env python3
import os, subprocess, sys, threading, time, collections
DELAY = 0.010
p = subprocess.Popen(sys.argv[1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
# At most LIMIT bytes are held per direction, so that a fast sender meets
# back-pressure as on a real link instead of filling the relay's memory
# (which would count in the client's peak RSS: the relay is its child).
LIMIT = 8 << 20
def pump(src, dst, close):
    q = collections.deque(); cv = threading.Condition(); done = [False]; held = [0]
    def writer():
        while True:
            with cv:
                while not q and not done[0]: cv.wait()
                if not q and done[0]: break
                t, data = q.popleft()
            wait = t + DELAY - time.monotonic()
            if wait > 0: time.sleep(wait)
            try: os.write(dst, data)
            except OSError: break
            with cv: held[0] -= len(data); cv.notify_all()
        close()
    w = threading.Thread(target=writer, daemon=True); w.start()
    while True:
        with cv:
            while held[0] >= LIMIT: cv.wait()
        data = os.read(src, 1 << 20)
        with cv:
            if not data: done[0] = True; cv.notify_all(); break
            q.append((time.monotonic(), data)); held[0] += len(data); cv.notify_all()
    w.join()
up = threading.Thread(target=pump, args=(0, p.stdin.fileno(), p.stdin.close), daemon=True); up.start()
pump(p.stdout.fileno(), 1, lambda: os.close(1))
sys.exit(p.wait())
PY
chmod +x "$R/ssh-timed" "$R/serve-timed" "$R/delay-relay"

export VORN_BASE_DIR="$R/home" VORN_PASSPHRASE=bench VORN_SELFTEST=disabled
export VORN_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes VORN_RELOCATED_REPO_ACCESS_IS_OK=yes
REMOTE_LOC="ssh://$USER_NAME@127.0.0.1:$PORT"
vorn_for() {  # CONFIG -> the vorn command line prefix
  case $1 in
    local) echo "$VORN" ;;
    remote) echo "$VORN --rsh $R/ssh-timed --remote-path $R/serve-timed" ;;
    remote-aes) echo "$VORN --rsh '$R/ssh-timed -o Ciphers=aes128-gcm@openssh.com' --remote-path $R/serve-timed" ;;
    remote-20ms) echo "$VORN --rsh '$R/delay-relay $R/ssh-timed' --remote-path $R/serve-timed" ;;
  esac
}
repo_for() {
  case $1 in
    local) echo "$R/repo-local" ;;
    *) echo "$REMOTE_LOC$R/repo-$1" ;;
  esac
}
sshd_ticks() { awk '{ print $14 + $15 + $16 + $17 }' "/proc/$SSHD_PID/stat"; }
TICK=$(getconf CLK_TCK)

# vmeasure CONFIG OP ARGS...: measure() of a vorn command, plus the
# separate figures of ssh, sshd and vorn serve for remote configurations.
vmeasure() {
  local config=$1 op=$2
  shift 2
  echo "$config.$op" >"$OPFILE"
  rm -f "$LOGS/$config.$op.ssh.time" "$LOGS/$config.$op.serve.time"
  local before after
  before=$(sshd_ticks)
  # shellcheck disable=SC2046
  eval "measure vorn $config $op /dev/null ${CHDIR:-} ${PIN[*]} $(vorn_for "$config") $*"
  after=$(sshd_ticks)
  if [ "$config" != local ]; then
    local ssh_cpu serve_cpu serve_rss sshd_cpu
    ssh_cpu=$(awk '{ s += $3 + $4 } END { printf "%.2f", s }' "$LOGS/$config.$op.ssh.time" 2>/dev/null || echo 0)
    serve_cpu=$(awk '{ s += $3 + $4 } END { printf "%.2f", s }' "$LOGS/$config.$op.serve.time" 2>/dev/null || echo 0)
    serve_rss=$(awk '{ if ($2 > m) m = $2 } END { printf "%.0f", m / 1024 }' "$LOGS/$config.$op.serve.time" 2>/dev/null || echo 0)
    sshd_cpu=$(echo "($after - $before) / $TICK - $serve_cpu" | bc -l)
    printf '   %-22s %-10s ssh cpu %6.2f s  sshd cpu %6.2f s  serve cpu %6.2f s  serve peak RSS %5s MiB\n' \
      "$config" "$op" "$ssh_cpu" "$sshd_cpu" "$serve_cpu" "$serve_rss"
    printf 'serve\t%s\t%s\t%s\t%s\t%s\t%s\n' "$config" "$op" "$ssh_cpu" "$sshd_cpu" "$serve_cpu" "$serve_rss" >>"$MEASURES"
  fi
}

series() {  # CONFIG: a new repository, then the four timed operations
  local config=$1 repo
  repo=$(repo_for "$config")
  echo "== $config"
  if [ "$config" = local ]; then rm -rf "$repo"; else rm -rf "$R/repo-$config"; fi
  eval "$(vorn_for "$config") init -e repokey-blake2 $repo" >"$LOGS/$config.init.log" 2>&1
  rm -rf "$R/home/.cache"
  vmeasure "$config" create "create $repo::first $PRISTINE"
  vmeasure "$config" recreate "create $repo::second $PRISTINE"
  rm -rf "$R/restore" && mkdir -p "$R/restore"
  CHDIR="env -C $R/restore" vmeasure "$config" extract "extract $repo::first"
  rm -rf "$R/restore"
  vmeasure "$config" check "check --verify-data $repo"
}

restic_series() {
  echo "== restic over sftp"
  export RESTIC_PASSWORD=bench RESTIC_CACHE_DIR="$R/restic-cache"
  RREPO="sftp:$USER_NAME@127.0.0.1:$R/restic-repo"
  SFTP_CMD="ssh $SSH_OPTS -p $PORT $USER_NAME@127.0.0.1 -s sftp"
  rm -rf "$R/restic-repo" "$RESTIC_CACHE_DIR"
  restic -r "$RREPO" -o sftp.command="$SFTP_CMD" init >"$LOGS/restic.init.log" 2>&1
  rmeasure create "$R/restic-repo" backup -q "$PRISTINE"
  rmeasure recreate "$R/restic-repo" backup -q "$PRISTINE"
  rmeasure extract "$R/restic-restore" restore latest --target "$R/restic-restore"
  rm -rf "$R/restic-restore"
  rmeasure check /dev/null check --read-data
}

# rmeasure OP SIZE_PATH RESTIC_ARGS...: measure() of restic over sftp, plus
# the CPU of sshd with its sftp server.
rmeasure() {
  local op=$1 size_path=$2 before after
  shift 2
  before=$(sshd_ticks)
  measure restic restic-sftp "$op" "$size_path" "${PIN[@]}" restic -r "$RREPO" -o sftp.command="$SFTP_CMD" "$@"
  after=$(sshd_ticks)
  local sshd_cpu
  sshd_cpu=$(echo "($after - $before) / $TICK" | bc -l)
  printf '   %-22s %-10s sshd+sftp-server cpu %6.2f s\n' restic-sftp "$op" "$sshd_cpu"
  printf 'serve\t%s\t%s\t%s\t%s\t%s\t%s\n' restic-sftp "$op" 0 "$sshd_cpu" 0 0 >>"$MEASURES"
}

if has_phase series; then
  for run in $(seq "$RUNS"); do
    echo "== run $run of $RUNS"
    for config in $CONFIGS; do series "$config"; done
    if [ "$RUN_RESTIC" -eq 1 ]; then restic_series; fi
  done
fi

if has_phase list; then
echo "== list of an archive with $LIST_ITEMS items"
mkdir -p "$R/many"
python3 - "$R/many" "$LIST_ITEMS" <<'PY'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    sub = os.path.join(d, "%03d" % (i // 1000))
    if i % 1000 == 0: os.makedirs(sub, exist_ok=True)
    open(os.path.join(sub, "f%06d" % i), "w").close()
PY
[ -d "$R/repo-remote" ] || eval "$(vorn_for remote) init -e repokey-blake2 $(repo_for remote)" >"$LOGS/many.init.log" 2>&1
eval "$(vorn_for remote) create $(repo_for remote)::many $R/many" >"$LOGS/many.create.log" 2>&1
for run in $(seq "$RUNS"); do
  for config in remote remote-20ms; do
    vmeasure "$config" list "list $(repo_for remote)::many"
  done
done
fi

if has_phase ratelimit; then
echo "== upload rate limit 10240 KiB/s, $RATELIMIT_MIB MiB of random data"
[ -d "$R/repo-remote" ] || eval "$(vorn_for remote) init -e repokey-blake2 $(repo_for remote)" >"$LOGS/rl.init.log" 2>&1
mkdir -p "$R/rl"
head -c $((RATELIMIT_MIB * 1048576)) /dev/urandom >"$R/rl/random"
t0=$(date +%s.%N)
eval "${PIN[*]} $(vorn_for remote) --debug --upload-ratelimit 10240 create $(repo_for remote)::rl $R/rl" >"$LOGS/ratelimit.log" 2>&1
t1=$(date +%s.%N)
sent=$(grep -o 'RemoteRepository: [0-9.]* [kMG]*B bytes sent' "$LOGS/ratelimit.log" | tail -1 | awk '{
  v = $2; u = $3; m = 1; if (u == "kB") m = 1e3; if (u == "MB") m = 1e6; if (u == "GB") m = 1e9; printf "%.0f", v * m }')
rate=$(echo "$sent / ($t1 - $t0) / 1048576" | bc -l)
printf '   sent %.1f MB in %.1f s: %.2f MiB/s (target 10 MiB/s, within 5%%)\n' "$(echo "$sent / 1000000" | bc -l)" \
  "$(echo "$t1 - $t0" | bc -l)" "$rate"
printf 'ratelimit\t%s\t%s\n' "$sent" "$rate" >>"$MEASURES"
fi

echo "== medians of $RUNS run(s); x local: the remote figure over the local one"
python3 - "$MEASURES" <<'PY'
import collections, statistics, sys
runs = collections.defaultdict(list)    # (config, op) -> [(wall, cpu, rss MiB)]
sides = collections.defaultdict(list)   # (config, op) -> [(ssh, sshd, serve, serve rss)]
for line in open(sys.argv[1]):
    f = line.rstrip("\n").split("\t")
    if f[0] in ("vorn", "restic"):
        runs[(f[1], f[2])].append((float(f[3]), float(f[5]) + float(f[6]), float(f[4]) / 1024))
    elif f[0] == "serve":
        sides[(f[1], f[2])].append(tuple(float(x) for x in f[3:7]))
med = lambda xs, k: statistics.median(x[k] for x in xs)
print("%-12s %-9s %8s %7s %8s %7s %8s %8s %8s %8s %9s" % ("config", "op", "wall s", "x local", "cpu s", "x local",
      "RSS MiB", "ssh cpu", "sshd cpu", "srv cpu", "srv RSS"))
order = ["local", "remote", "remote-aes", "remote-20ms", "restic-sftp"]
for config, op in sorted(runs, key=lambda k: (["create", "recreate", "extract", "check", "list"].index(k[1])
                                              if k[1] in ("create", "recreate", "extract", "check", "list") else 9,
                                              order.index(k[0]) if k[0] in order else 9)):
    r = runs[(config, op)]
    s = sides.get((config, op))
    wall, rss = med(r, 0), med(r, 2)
    # The client's figure includes its children: ssh (and the latency relay).
    cpu = med(r, 1) - (med(s, 0) if s else 0)
    loc = runs.get(("local", op))
    xw = "%7.2f" % (wall / med(loc, 0)) if loc and config != "local" else "%7s" % "-"
    total = cpu + (sum(med(s, k) for k in range(3)) if s else 0)
    xc = "%7.2f" % (total / med(loc, 1)) if loc and config != "local" else "%7s" % "-"
    side = ("%8.2f %8.2f %8.2f %9.0f" % (med(s, 0), med(s, 1), med(s, 2), med(s, 3))) if s else ""
    print("%-12s %-9s %8.2f %s %8.2f %s %8.0f %s   (%d runs)" % (config, op, wall, xw, cpu, xc, rss, side, len(r)))
print("(cpu s: the client's own (for remote-20ms with the relay); its x local counts ssh, sshd and serve too;")
print(" RSS: the client's, or that of its largest child (ssh, the relay) when higher)")
PY

cp "$MEASURES" "$RESULTS/remote-measures.tsv"
echo "== figures in $RESULTS/remote-measures.tsv"
