#!/usr/bin/env bash
# Side-by-side benchmark against one vsftpd on 127.0.0.1 (started here, stopped at the end):
#   veldra         this drive, mounted with the real command as drive Z (/mnt/z)
#   rclone-off     rclone mount of the same server, --vfs-cache-mode off
#   rclone-writes  rclone mount of the same server, --vfs-cache-mode writes
#   curl, lftp     direct transfers
# Sequential read and write of a large file, a cold and a warm `find` and `ls -lR` of a 200 x 20
# tree, `stat` of 10000 cached names. Medians of N runs; writes bench/RESULTS.md.
# Needs root and /dev/fuse.
#   VELDRA_BENCH_MIB   file size in MiB (default 1024)
#   VELDRA_BENCH_RUNS  runs per figure (default 3)
#   VELDRA_BUILD       build directory (default <repo>/build-bench; veldra is brought up to date first)
#   VELDRA_BENCH_VERSION  how the measured veldra is named (default: the checkout's commit)
#   VELDRA_BENCH_OUT   results file (default bench/RESULTS.md, rewritten whole; "-" writes none)
#   VELDRA_BENCH_SERVER_DIR  where the server's files are made (default /dev/shm, a tmpfs)
#   KEEP_WORK=1        keep the server's files and logs (/tmp/veldra-compare.*, .../veldra-compare-root.*)
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
MIB="${VELDRA_BENCH_MIB:-1024}"
RUNS="${VELDRA_BENCH_RUNS:-3}"
BUILD="${VELDRA_BUILD:-$repo/build-bench}"
OUT="${VELDRA_BENCH_OUT:-$repo/bench/RESULTS.md}"
BYTES=$((MIB * 1048576))
TMO=600       # bound of any single measured command
LOCK=/tmp/veldra-app-mount-tests.lock # every veldra mount start takes it (shared start semaphore)
DRIVE=/mnt/z
BUSER=veldrabench
TOOLS=(veldra rclone-off rclone-writes curl lftp)
MOUNTS=(veldra rclone-off rclone-writes)

[ "$(id -u)" -eq 0 ] || { echo "run as root" >&2; exit 1; }
[[ "$MIB" =~ ^[0-9]+$ && "$MIB" -gt 0 ]] || { echo "VELDRA_BENCH_MIB: a size in MiB" >&2; exit 1; }
if mountpoint -q "$DRIVE" 2>/dev/null; then
  echo "$DRIVE is already mounted; unmount it first (veldra Z: /delete)" >&2
  exit 1
fi

LOAD_START="$(cut -d' ' -f1-3 /proc/loadavg)"
echo "== packages"
timeout 900 "$repo/scripts/deps.sh" vsftpd rclone lftp curl fuse3 cmake g++ pkg-config libfuse3-dev
VELDRA="$BUILD/app/veldra"
echo "== build ($BUILD)"
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  timeout 1800 cmake -S "$repo" -B "$BUILD" -DVELDRA_TESTS=OFF >/dev/null
fi
timeout 1800 cmake --build "$BUILD" -j2 --target veldra >/dev/null

W="$(mktemp -d /tmp/veldra-compare.XXXXXX)"
# The server's files live in memory (tmpfs): the figures are the transfer paths, not the server's
# disk, whose write-back made single uploads swing by a factor of three.
ROOT="$(mktemp -d "${VELDRA_BENCH_SERVER_DIR:-/dev/shm}/veldra-compare-root.XXXXXX")"
LOG="$W/vsftpd.log"
SRC="/dev/shm/veldra-compare-$$.bin" # upload source in memory: no local disk in the figures
RC_OFF="/tmp/veldra-compare-rclone-off"
RC_WR="/tmp/veldra-compare-rclone-writes"
VSFTPD_PID=""
declare -A RC_PID=()
VELDRA_UP=0

descendants() { # pid -> that process's descendants, deepest first
  local c
  for c in $(ps -o pid= --ppid "$1" 2>/dev/null); do
    descendants "$c"
    echo "$c"
  done
}
veldra_down() {
  [ "$VELDRA_UP" = 1 ] || mountpoint -q "$DRIVE" 2>/dev/null || return 0
  timeout 60 "$VELDRA" Z: /delete >/dev/null 2>&1 || timeout 20 umount -l "$DRIVE" || true
  for _ in $(seq 200); do mountpoint -q "$DRIVE" 2>/dev/null || break; sleep 0.05; done
  VELDRA_UP=0
}
rclone_down() { # tool
  local dir pid="${RC_PID[$1]:-}"
  dir="$(rc_dir "$1")"
  if mountpoint -q "$dir" 2>/dev/null; then
    timeout 20 fusermount3 -u "$dir" 2>/dev/null || timeout 20 umount -l "$dir" || true
  fi
  if [ -n "$pid" ]; then
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  RC_PID[$1]=""
}
cleanup() {
  set +e
  veldra_down
  rclone_down rclone-off
  rclone_down rclone-writes
  rmdir "$RC_OFF" "$RC_WR" 2>/dev/null
  if [ -n "$VSFTPD_PID" ]; then
    local p
    for p in $(descendants "$VSFTPD_PID") "$VSFTPD_PID"; do kill "$p" 2>/dev/null; done
    wait "$VSFTPD_PID" 2>/dev/null
  fi
  rm -f "$SRC"
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$W" "$ROOT"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
drop_caches() { sync; echo 3 >/proc/sys/vm/drop_caches; }
cmd_lines() { grep -c 'FTP command:' "$LOG" || true; }
# Commands the server received since log line $1: "total (VERB n, ...)", most frequent first.
cmd_summary() {
  tail -n +"$(($1 + 1))" "$LOG" | { grep 'FTP command:' || true; } |
    sed -E 's/.*FTP command: Client "[^"]*", "([A-Za-z]+).*/\1/' | sort | uniq -c | sort -rn |
    awk '{ t += $1; s = s (s ? " " : "") $2 " " $1 } END { printf "%d (%s)", t, s }'
}
log_lines() { wc -l <"$LOG"; }

echo "== server"
if ! id "$BUSER" >/dev/null 2>&1; then
  useradd --system --no-create-home --home-dir / --shell /bin/sh "$BUSER"
fi
PASS="b$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
echo "$BUSER:$PASS" | chpasswd
mkdir -p "$ROOT" "$W/empty" "$RC_OFF" "$RC_WR"
chmod 755 "$W" "$W/empty"
echo "   data: ${MIB} MiB random file, 200 x 20 tree, 10000 files"
timeout 600 head -c "${MIB}M" /dev/urandom >"$ROOT/big.bin"
timeout 600 cp "$ROOT/big.bin" "$SRC"
(
  cd "$ROOT"
  for d in $(seq -w 0 199); do
    mkdir -p "tree/dir$d"
    for f in $(seq -w 0 19); do echo x >"tree/dir$d/file$f"; done
  done
  mkdir many
  for f in $(seq -w 0 9999); do : >"many/f$f"; done
)
(cd "$ROOT/many" && ls) >"$W/many.names"
chown -R "$BUSER:" "$ROOT"
PORT=""
for p in $(seq 19000 20 19980); do
  if ! ss -Htln "sport >= :$p and sport <= :$((p + 20))" | grep -q .; then PORT=$p; break; fi
done
[ -n "$PORT" ] || { echo "no free port block in 19000-19999" >&2; exit 1; }
cat >"$W/vsftpd.conf" <<EOF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$PORT
background=NO
run_as_launching_user=NO
seccomp_sandbox=NO
pasv_enable=YES
pasv_min_port=$((PORT + 1))
pasv_max_port=$((PORT + 20))
pasv_address=127.0.0.1
port_enable=YES
connect_from_port_20=NO
local_enable=YES
local_root=$ROOT
chroot_local_user=YES
allow_writeable_chroot=YES
write_enable=YES
local_umask=022
file_open_mode=0666
anonymous_enable=NO
secure_chroot_dir=$W/empty
pam_service_name=vsftpd
userlist_enable=NO
tcp_wrappers=NO
force_dot_files=YES
async_abor_enable=YES
max_clients=0
max_per_ip=0
xferlog_enable=YES
vsftpd_log_file=$LOG
log_ftp_protocol=YES
dual_log_enable=NO
syslog_enable=NO
idle_session_timeout=3600
data_connection_timeout=300
EOF
chmod 600 "$W/vsftpd.conf"
: >"$LOG"
setsid /usr/sbin/vsftpd "$W/vsftpd.conf" </dev/null >"$W/vsftpd.out" 2>&1 &
VSFTPD_PID=$!
for _ in $(seq 100); do
  timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$PORT && head -c 3 <&3" 2>/dev/null | grep -q 220 && break
  sleep 0.1
done
URL="ftp://$BUSER:$PASS@127.0.0.1:$PORT"
timeout 10 curl -sf "$URL/" -o /dev/null || { echo "vsftpd did not start:" >&2; cat "$W/vsftpd.out" >&2; exit 1; }
echo "   vsftpd on 127.0.0.1:$PORT, root $ROOT"

# rclone's FTP backend from environment variables; an empty config file of our own.
: >"$W/rclone.conf"
export RCLONE_CONFIG="$W/rclone.conf"
export RCLONE_CONFIG_VBFTP_TYPE=ftp RCLONE_CONFIG_VBFTP_HOST=127.0.0.1
export RCLONE_CONFIG_VBFTP_PORT="$PORT" RCLONE_CONFIG_VBFTP_USER="$BUSER"
RCLONE_CONFIG_VBFTP_PASS="$(rclone obscure "$PASS")"
export RCLONE_CONFIG_VBFTP_PASS

rc_dir() { case "$1" in rclone-off) echo "$RC_OFF" ;; rclone-writes) echo "$RC_WR" ;; esac; }
veldra_up() {
  local out
  out="$(flock -w 240 "$LOCK" timeout 60 "$VELDRA" Z: 127.0.0.1 "$PASS" "/USER:$BUSER" "/PORT:$PORT" 2>&1)" ||
    { echo "veldra mount failed: $out" >&2; return 1; }
  VELDRA_UP=1
  for _ in $(seq 200); do [ -e "$DRIVE/big.bin" ] && return 0; sleep 0.05; done
  echo "veldra mount: $DRIVE/big.bin not visible ($out)" >&2
  return 1
}
rclone_up() { # tool
  local dir mode
  dir="$(rc_dir "$1")"
  mode="${1#rclone-}"
  # write-back 0s: an upload starts as soon as the file is closed (the default waits 5 s).
  rclone mount vbftp: "$dir" --vfs-cache-mode "$mode" --vfs-write-back 0s \
    --cache-dir "$W/rclone-cache-$mode" --log-file "$W/rclone-$mode.log" </dev/null &
  RC_PID[$1]=$!
  for _ in $(seq 300); do [ -e "$dir/big.bin" ] && return 0; sleep 0.05; done
  echo "rclone mount ($mode) failed" >&2
  tail -5 "$W/rclone-$mode.log" >&2
  return 1
}
mount_up() { if [ "$1" = veldra ]; then veldra_up; else rclone_up "$1"; fi; }
mount_down() { if [ "$1" = veldra ]; then veldra_down; else rclone_down "$1"; fi; }
path_of() { if [ "$1" = veldra ]; then echo "$DRIVE"; else rc_dir "$1"; fi; }
LFTP_OPEN="set net:max-retries 1; set net:timeout 60; set ftp:passive-mode on; set xfer:clobber on; set cmd:fail-exit on; open -u $BUSER,$PASS -p $PORT 127.0.0.1"

# The tools of run r, starting at a different one each run, so none is always first.
order() {
  local i n=${#TOOLS[@]}
  for ((i = 0; i < n; i++)); do echo "${TOOLS[((i + $1 - 1) % n)]}"; done
}
declare -A T=()   # "test|tool" -> seconds of each run, space separated
declare -A C=()   # "test|tool" -> FTP commands of the last run
declare -A NOTE=()
# measure test tool command: runs the shell command once under timeout, records time and commands.
measure() {
  local test="$1" tool="$2" cmd="$3" start t0 t1 rc=0
  start="$(log_lines)"
  t0=$EPOCHREALTIME
  timeout "$TMO" bash -c "$cmd" || rc=$?
  t1=$EPOCHREALTIME
  if [ "$rc" -ne 0 ]; then
    echo "   !! $test / $tool failed ($rc): $cmd" >&2
    T["$test|$tool"]+="FAIL "
  else
    T["$test|$tool"]+="$(secs "$t0" "$t1") "
  fi
  C["$test|$tool"]="$(cmd_summary "$start")"
}
last() { # test tool -> seconds of its latest run
  local v
  read -ra v <<<"${T[$1|$2]:-}"
  echo "${v[-1]:-}"
}
uploaded() { grep -F "\"/$1\", $BYTES bytes" "$LOG" | grep -c 'OK UPLOAD' || true; }

echo "== mounts"
for m in "${MOUNTS[@]}"; do mount_up "$m"; done

# Read: the server's copy stays in its page cache for every tool (warmed once), so the figure is
# the transfer path and not the server's disk.
phase_load() { LOADS+="$1 $(cut -d' ' -f1 /proc/loadavg); "; }
LOADS=""
phase_load read
echo "== sequential read, $MIB MiB"
timeout 300 cat "$ROOT/big.bin" >/dev/null
for r in $(seq "$RUNS"); do
  for tool in $(order "$r"); do
    case "$tool" in
      curl) cmd="curl -sS -o /dev/null '$URL/big.bin'" ;;
      lftp) cmd="lftp -c '$LFTP_OPEN; get big.bin -o /dev/null'" ;;
      *) cmd="cat '$(path_of "$tool")/big.bin' >/dev/null" ;;
    esac
    measure read "$tool" "$cmd"
  done
  echo "   run $r: $(for t in "${TOOLS[@]}"; do echo -n "$t $(last "read" "$t") "; done)"
done

# Write: a new name on every run; the time runs until the server has logged the complete upload
# (rclone with a write cache returns from close before it uploads). The disk is flushed before
# each upload so no tool pays for the previous one's dirty pages.
phase_load write
echo "== sequential write, $MIB MiB"
# One untimed upload first: the first upload after the set-up was slow for whichever tool ran it.
timeout "$TMO" curl -sS -T "$SRC" "$URL/warm-up.bin" || true
rm -f "$ROOT/warm-up.bin"
for r in $(seq "$RUNS"); do
  for tool in $(order "$r"); do
    name="up-$tool-$r.bin"
    case "$tool" in
      curl) cmd="curl -sS -T '$SRC' '$URL/$name'" ;;
      lftp) cmd="lftp -c '$LFTP_OPEN; put $SRC -o $name'" ;;
      *) cmd="cp '$SRC' '$(path_of "$tool")/$name'" ;;
    esac
    timeout 300 sync
    before="$(uploaded "$name")"
    read -r _ c1 c2 c3 c4 c5 _ </proc/stat
    busy0=$((c1 + c2 + c3)) all0=$((c1 + c2 + c3 + c4 + c5))
    start="$(log_lines)"
    t0=$EPOCHREALTIME
    rc=0
    timeout "$TMO" bash -c "$cmd" || rc=$?
    t_ret=$EPOCHREALTIME
    # Complete when the server holds every byte (at the return when the first look finds them
    # all); the server's log line confirms the upload's end.
    done_at=""
    for i in $(seq 30000); do
      if [ "$(stat -c %s "$ROOT/$name" 2>/dev/null || echo 0)" -eq "$BYTES" ]; then
        if [ "$i" -eq 1 ]; then done_at=$t_ret; else done_at=$EPOCHREALTIME; fi
        break
      fi
      sleep 0.005
    done
    for _ in $(seq 3000); do
      [ "$(uploaded "$name")" -gt "$before" ] && break
      sleep 0.01
    done
    [ "$(uploaded "$name")" -gt "$before" ] || done_at=""
    if [ "$rc" -ne 0 ] || [ -z "$done_at" ]; then
      echo "   !! write / $tool failed (rc $rc, upload logged: ${done_at:+yes})" >&2
      T["write|$tool"]+="FAIL "
    else
      T["write|$tool"]+="$(secs "$t0" "$done_at") "
      NOTE["write-return|$tool"]+="$(secs "$t0" "$t_ret") "
    fi
    C["write|$tool"]="$(cmd_summary "$start")"
    read -r _ c1 c2 c3 c4 c5 _ </proc/stat
    NOTE["write-busy|$tool"]+="$(((c1 + c2 + c3 - busy0) * 100 / (c1 + c2 + c3 + c4 + c5 - all0 + 1)))% "
    NOTE["write-rate|$tool"]+="$(grep -F "\"/$name\", $BYTES bytes" "$LOG" | grep 'OK UPLOAD' | tail -1 |
      sed -E 's/.*bytes, ([0-9.]+)Kbyte.*/\1/' | awk '{ printf "%.0f", $1 * 1.024 / 1000 }') "
    size="$(stat -c %s "$ROOT/$name" 2>/dev/null || echo 0)"
    timeout 300 cmp -s "$SRC" "$ROOT/$name" || echo "   !! write / $tool: server copy differs ($size bytes)" >&2
    rm -f "$ROOT/$name"
  done
  echo "   run $r: $(for t in "${TOOLS[@]}"; do echo -n "$t $(last "write" "$t") "; done)"
done

# Tree walks. Cold: a fresh mount (nothing cached in the drive or rclone) and the page cache
# dropped (echo 3 > /proc/sys/vm/drop_caches, so the server reads its directories from disk
# again); warm: the same walk at once after it. curl and lftp keep no cache: a walk lists the
# top directory, then every subdirectory in one session (curl: NLST for find, LIST for ls -lR;
# lftp: its own recursive find, and LIST of each directory for ls -lR).
phase_load tree
echo "== tree walks (200 x 20)"
# Walks without a cache: the top directory, then every subdirectory in one session.
curl_walk() { # "-l" for NLST (find), "" for LIST (ls -lR)
  local dirs urls=()
  dirs="$(curl -sS -l "$URL/tree/")" || return 1
  for d in $dirs; do urls+=("$URL/tree/$d/"); done
  # shellcheck disable=SC2086
  curl -sS $1 "${urls[@]}"
}
lftp_lslr() {
  local dirs script="$LFTP_OPEN; ls tree"
  dirs="$(lftp -c "$LFTP_OPEN; cls -1 tree/")" || return 1
  for d in $dirs; do script+="; ls tree/${d%/}"; done
  lftp -c "$script"
}
walk_cmd() { # kind tool
  local base
  case "$2" in
    curl) if [ "$1" = find ]; then echo "curl_walk -l >/dev/null"; else echo "curl_walk '' >/dev/null"; fi ;;
    lftp) if [ "$1" = find ]; then echo "lftp -c \"\$LFTP_OPEN; find tree\" >/dev/null"; else echo "lftp_lslr >/dev/null"; fi ;;
    *)
      base="$(path_of "$2")/tree"
      if [ "$1" = find ]; then echo "find '$base' >/dev/null"; else echo "ls -lR '$base' >/dev/null"; fi ;;
  esac
}
export -f curl_walk lftp_lslr
export URL LFTP_OPEN
for r in $(seq "$RUNS"); do
  for kind in find ls-lR; do
    for tool in $(order "$r"); do
      k="${kind/ls-lR/ls}"
      if [[ " ${MOUNTS[*]} " == *" $tool "* ]]; then mount_down "$tool"; mount_up "$tool"; fi
      drop_caches
      measure "$kind-cold" "$tool" "$(walk_cmd "$k" "$tool")"
      measure "$kind-warm" "$tool" "$(walk_cmd "$k" "$tool")"
    done
  done
  echo "   run $r: find cold $(for t in "${TOOLS[@]}"; do echo -n "$t $(last "find-cold" "$t") "; done)"
  echo "          ls-lR cold $(for t in "${TOOLS[@]}"; do echo -n "$t $(last "ls-lR-cold" "$t") "; done)"
done
# Sanity: every mount sees the whole tree.
for m in "${MOUNTS[@]}"; do
  n="$(timeout 120 find "$(path_of "$m")/tree" -type f | wc -l)"
  [ "$n" -eq 4000 ] || echo "   !! $m: find saw $n files of 4000" >&2
done

# stat of 10000 names by name (no listing), stat'ed once to warm, then timed; the server's
# command count during the timed runs shows whether the cache answered.
phase_load stat
echo "== stat of 10000 cached names"
for tool in "${MOUNTS[@]}"; do
  dir="$(path_of "$tool")/many"
  cmd="cd '$dir' && xargs -a '$W/many.names' stat -c %s >/dev/null"
  timeout "$TMO" bash -c "$cmd" || echo "   !! stat warm-up on $tool failed" >&2
  for r in $(seq "$RUNS"); do
    sleep 2 # past the kernel's attribute time (1 s for both): the mount's own cache answers
    measure stat-2s "$tool" "$cmd"
    measure stat "$tool" "$cmd" # at once again: the kernel's cache answers
  done
  echo "   $tool: after 2 s ${T[stat-2s|$tool]}(commands: ${C[stat-2s|$tool]}); at once ${T[stat|$tool]}(commands: ${C[stat|$tool]})"
done
LOAD_END="$(cut -d' ' -f1-3 /proc/loadavg)"

# ---- report ----
median() { # values... (FAIL sorts last)
  local v
  v="$(printf '%s\n' "$@" | sed 's/FAIL/9e99/' | sort -g)"
  v="$(echo "$v" | sed -n "$((($# + 1) / 2))p")"
  [ "$v" = 9e99 ] && echo FAIL || echo "$v"
}
TESTS=(read write find-cold find-warm ls-lR-cold ls-lR-warm stat-2s stat)
declare -A MED=()
for t in "${TESTS[@]}"; do
  for tool in "${TOOLS[@]}"; do
    v="${T[$t|$tool]:-}"
    # shellcheck disable=SC2086
    if [ -n "$v" ]; then MED["$t|$tool"]="$(median $v)"; else MED["$t|$tool"]="n/a"; fi
  done
done
ratio() { # other veldra: how many times the other's time is the drive's (>1: drive faster)
  awk -v o="$1" -v v="$2" 'BEGIN { if (o+0 > 0 && v+0 > 0) printf "%.2f", o / v; else print "n/a" }'
}
label() {
  case "$1" in
    read) echo "read $MIB MiB (s)" ;; write) echo "write $MIB MiB (s)" ;;
    find-cold) echo "find, cold (s)" ;; find-warm) echo "find, warm (s)" ;;
    ls-lR-cold) echo "ls -lR, cold (s)" ;; ls-lR-warm) echo "ls -lR, warm (s)" ;;
    stat-2s) echo "stat 10000 cached names, 2 s after the last (s)" ;;
    stat) echo "stat 10000 cached names, at once again (s)" ;;
  esac
}
table() {
  echo "| test | veldra | rclone off | rclone writes | curl | lftp | curl/veldra | rclone off/veldra | rclone writes/veldra |"
  echo "|---|---|---|---|---|---|---|---|---|"
  for t in "${TESTS[@]}"; do
    v="${MED[$t|veldra]}"
    echo "| $(label "$t") | $v | ${MED[$t|rclone-off]} | ${MED[$t|rclone-writes]} | ${MED[$t|curl]} | ${MED[$t|lftp]} | $(ratio "${MED[$t|curl]}" "$v") | $(ratio "${MED[$t|rclone-off]}" "$v") | $(ratio "${MED[$t|rclone-writes]}" "$v") |"
  done
  echo
  echo "| throughput (MB/s) | veldra | rclone off | rclone writes | curl | lftp |"
  echo "|---|---|---|---|---|---|"
  for t in read write; do
    echo -n "| $t |"
    for tool in "${TOOLS[@]}"; do
      echo -n " $(awk -v s="${MED[$t|$tool]}" -v b="$BYTES" 'BEGIN { if (s+0 > 0) printf "%.0f", b / s / 1e6; else print "n/a" }') |"
    done
    echo
  done
}
commands() {
  echo "| test | tool | FTP commands the server received (last run) |"
  echo "|---|---|---|"
  for t in "${TESTS[@]}"; do
    for tool in "${TOOLS[@]}"; do
      [ -n "${C[$t|$tool]:-}" ] && echo "| $t | $tool | ${C[$t|$tool]} |"
    done
  done
  true
}
all_runs() {
  echo "| test | tool | seconds of each run |"
  echo "|---|---|---|"
  for t in "${TESTS[@]}"; do
    for tool in "${TOOLS[@]}"; do
      [ -n "${T[$t|$tool]:-}" ] && echo "| $t | $tool | ${T[$t|$tool]} |"
    done
  done
  for tool in "${TOOLS[@]}"; do
    [ -n "${NOTE[write-return|$tool]:-}" ] &&
      echo "| write: until the command returned | $tool | ${NOTE[write-return|$tool]} |"
  done
  for tool in "${TOOLS[@]}"; do
    echo "| write: the server's own rate (MB/s) | $tool | ${NOTE[write-rate|$tool]:-} |"
  done
  for tool in "${TOOLS[@]}"; do
    echo "| write: share of both cores busy (all processes) | $tool | ${NOTE[write-busy|$tool]:-} |"
  done
  true
}

echo
echo "== results: medians of $RUNS runs, seconds (ratios: the other's time / veldra's; above 1 = veldra faster)"
table

if [ "$OUT" != "-" ]; then
  commit="${VELDRA_BENCH_VERSION:-}"
  if [ -z "$commit" ]; then
    commit="$(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)"
    git -C "$repo" diff --quiet HEAD -- CMakeLists.txt cmake platform net ftp device drive app 2>/dev/null ||
      commit="$commit (with uncommitted changes to the program)"
  fi
  {
    echo "# Side-by-side benchmark"
    echo
    echo "Written by \`bench/compare.sh\` (VELDRA_BENCH_MIB=$MIB, $RUNS runs per figure)."
    echo
    echo "- Date: $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "- Machine: $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), $(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo) memory, kernel $(uname -r), $(. /etc/os-release && echo "$PRETTY_NAME")"
    echo "- Load average (1, 5, 15 min): $LOAD_START at the start, $LOAD_END at the end; 1-minute load as each part began: ${LOADS%; } (the machine is shared with builds of other engineers)"
    echo "- Versions: veldra $commit; vsftpd $(dpkg-query -W -f='${Version}' vsftpd); rclone $(rclone version 2>/dev/null | head -1 | awk '{ print $2 }'); curl $(curl --version | head -1 | awk '{ print $2 }'); lftp $(lftp --version | head -1 | sed -E 's/.*Version ([^ ]+).*/\1/')"
    echo "- Server: vsftpd on 127.0.0.1, passive mode, local user, its protocol log on (\`log_ftp_protocol=YES\`)"
    echo
    echo "## Medians of $RUNS runs"
    echo
    echo "Seconds; the ratio columns are the other's time divided by veldra's (above 1: veldra is faster)."
    echo
    table
    echo
    echo "## How it is measured"
    echo
    echo "- Each run takes the tools in a rotated order (run 1 starts with veldra, run 2 with rclone off, ...)."
    echo "- veldra: \`veldra Z: 127.0.0.1 <password> /USER:$BUSER /PORT:<port>\` (drive Z, \`/mnt/z\`); rclone: \`rclone mount\` of the same server (FTP backend from environment variables) with \`--vfs-cache-mode off\` or \`--vfs-cache-mode writes --vfs-write-back 0s\`, otherwise defaults; all three mounted at the same time."
    echo "- The server's files are on $(df --output=fstype "$ROOT" | tail -1) (\`$(dirname "$ROOT")\`), so neither reads nor writes wait for the server's disk; the logs and rclone's write cache are on $(df --output=fstype "$W" | tail -1)."
    echo "- read: \`cat file > /dev/null\` on the mounts, \`curl -o /dev/null\`, lftp \`get -o /dev/null\`, one new connection per run for curl and lftp."
    echo "- write: \`cp\` from tmpfs into the mounts, \`curl -T\`, lftp \`put\`, a new name each run, \`sync\` before each run, one untimed curl upload before the first. The time ends when the server holds every byte and has logged the complete upload (\`OK UPLOAD\`), so rclone's write cache cannot hide its upload; every uploaded file was compared with the source."
    echo "- tree: 200 directories x 20 files. Cold: a fresh mount and the page cache dropped (\`echo 3 > /proc/sys/vm/drop_caches\`: the kernel's names and attributes of the mounts go; the server's tmpfs stays) before the run; warm: the same walk right after. curl and lftp keep no cache: a walk lists the top directory, then every subdirectory in one session (curl: NLST for find, LIST for ls -lR; lftp: its recursive \`find\`, and \`ls\` of each directory for ls -lR)."
    echo "- stat: \`xargs stat\` of 10000 names in one directory, by name (no listing), after one untimed pass; each run first waits 2 s (past the kernel's 1 s attribute time of both mounts, so the mount's own cache answers), then runs once more at once (the kernel's cache answers). curl and lftp have no cache (n/a)."
    echo
    echo "## FTP commands per run"
    echo
    commands
    echo
    echo "## Every run"
    echo
    all_runs
  } >"$OUT"
  echo
  echo "written to $OUT"
fi
