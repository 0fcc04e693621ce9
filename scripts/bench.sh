#!/usr/bin/env bash
# The benchmark command: installs what is missing, builds the benchmarks in
# Release, and runs paired rounds. Everything runs at the same time: a
# dbus-daemon and a dbus-broker bus, each with kescfg reading from the
# benchmarks' lean HTTP server; a bus with kescfg on the settings stand-in;
# one with kescfg under the shipped access rules (deploy/access.conf) on the
# lean server; one with kescfg on lighttpd; one per service delay with kescfg
# on a stand-in that waits that long before each answer; an empty one for
# start-up times. Every kescfg but the rules one runs without rules. The
# throughput cases pair kescfg with bench_concurrent, a reference that keeps
# every request's GET outstanding at once. Each round runs bench_round
# on every bus in random order, and bench_round runs its cases in random
# order, so that both sides of a ratio are taken moments apart; a ratio is
# the median of its per-round ratios, shown with their range. The rounds run
# pinned (every process on one CPU) and then unpinned. Memory (kescfg beside
# a program linked like it that made one GET) is taken once; system calls
# per read are counted by strace on kescfg over a fixed number of reads and
# divided by it. bench/bench_pairs.py prints the table: every goal with its
# ratio, its range and whether it is met.
#   scripts/bench.sh           the default run, a few minutes
#   scripts/bench.sh --long    11 rounds pinned and 11 unpinned, service
#                              delays 5, 20 and 50 ms
# Settings (environment):
#   KES_BENCH_BUILD     build folder (default build/bench)
#   KES_BENCH_ROUNDS    rounds per mode (default 5; 11 with --long)
#   KES_BENCH_MS        milliseconds each case runs in a round (default 300)
#   KES_BENCH_MODES     "pinned" (default), "unpinned", or "pinned unpinned"
#                       (the default with --long)
#   KES_BENCH_DELAYS    service delays in ms of the delay buses (default 20;
#                       "5 20 50" with --long)
#   KES_BENCH_CLIENTS   client counts of the throughput cases on the delay
#                       buses (default "8 32 128")
#   KES_BENCH_DELAY_CASE_MS  milliseconds each of those runs (default 1000)
#   KES_BENCH_SYSCALL_READS  reads of each system call count (default 2000)
#   KES_BENCH_DOC       a Markdown file whose part between the lines
#                       "<!-- bench.sh output begins -->" and
#                       "<!-- bench.sh output ends -->" is replaced with this
#                       run's printed table, its commit and its date
#                       (KES_BENCH_DOC=docs/performance.md)
#   KES_BENCH_BROKER    0 skips dbus-broker, 1 installs it even on a machine
#                       that systemd runs
#   KES_BENCH_CPUS      the CPU of the pinned rounds (default: the highest
#                       CPU that no other run of this script holds; a lock
#                       file per CPU in /tmp keeps two runs apart)
#   KES_BENCH_OUT       folder that keeps the raw results (default: a
#                       temporary one, removed at the end)
#   KES_BENCH_PLOT      folder for the table's plots as SVG files, drawn with
#                       gnuplot by bench/bench_plot.sh (default: none drawn;
#                       KES_BENCH_PLOT=docs/figures redraws the documents')
set -euo pipefail
long=0
for arg in "$@"; do
  case $arg in
    --long) long=1 ;;
    *) echo "usage: scripts/bench.sh [--long]" >&2; exit 2 ;;
  esac
done
root=$(cd "$(dirname "$0")/.." && pwd)
kes_root=$root
. "$root/scripts/lib.sh"
"$root/scripts/deps.sh"

# The second bus daemon is for the benchmarks only; without it the table
# has the dbus-daemon figures alone. Debian's package also makes dbus-broker
# the system bus from the next boot where systemd runs the machine, so there
# it is installed only when asked for (KES_BENCH_BROKER=1).
want_broker=${KES_BENCH_BROKER:-auto}
if [ "$want_broker" != 0 ] && ! command -v dbus-broker-launch >/dev/null; then
  if [ "$want_broker" = 1 ] || [ "$(cat /proc/1/comm 2>/dev/null)" != systemd ]; then
    echo "installing: dbus-broker"
    export DEBIAN_FRONTEND=noninteractive
    { apt-get update -qq && apt-get install -y -qq --no-install-recommends \
        -o DPkg::Lock::Timeout=300 dbus-broker; } >/dev/null ||
      echo "dbus-broker could not be installed; its run is skipped" >&2
  else
    echo "dbus-broker is not installed (KES_BENCH_BROKER=1 installs it); its run is skipped" >&2
  fi
fi

build=${KES_BENCH_BUILD:-$root/build/bench}
if [ "$long" = 1 ]; then
  rounds=${KES_BENCH_ROUNDS:-11}
  delays=${KES_BENCH_DELAYS:-5 20 50}
else
  rounds=${KES_BENCH_ROUNDS:-5}
  delays=${KES_BENCH_DELAYS:-20}
fi
ms=${KES_BENCH_MS:-300}
if [ "$long" = 1 ]; then modes=${KES_BENCH_MODES:-pinned unpinned}; else modes=${KES_BENCH_MODES:-pinned}; fi
clients=${KES_BENCH_CLIENTS:-8 32 128}
delay_ms=${KES_BENCH_DELAY_CASE_MS:-1000}
syscall_reads=${KES_BENCH_SYSCALL_READS:-2000}
commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
git -C "$root" diff --quiet HEAD 2>/dev/null || commit="$commit (with changes not committed)"
echo "=== Release build in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKES_SANITIZE=OFF \
  -DKES_BUILD_BENCH=ON -DKES_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
bin=$build/bin

# The pinned CPU: the highest one whose lock no other run holds.
ncpu=$(nproc)
cpu=${KES_BENCH_CPUS:-}
if [ -z "$cpu" ]; then
  for c in $(seq $((ncpu - 1)) -1 0); do
    exec {lockfd}>"/tmp/kes-bench-cpu$c.lock"
    if flock -n "$lockfd"; then cpu=$c; break; fi
    exec {lockfd}>&-
  done
  cpu=${cpu:-$((ncpu - 1))}
fi
all_cpus=0-$((ncpu - 1))

work=$(mktemp -d "${TMPDIR:-/tmp}/kes-bench.XXXXXX")
out=${KES_BENCH_OUT:-$work/results}
mkdir -p "$out"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# A run stopped by a signal also ends its daemons (they fork away from it).
trap 'exit 130' INT
trap 'exit 143' TERM

port_of() { sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$1" | head -n 1; }

# The settings bench/k0 ... bench/k999, on the lean server and the stand-in.
for i in $(seq 0 999); do echo "bench/k$i=value-of-setting-$i"; done >"$work/settings.txt"
"$bin/bench_lean_http" "$work/settings.txt" >"$work/lean.log" 2>&1 &
pids+=($!)
kes_wait_text 10000 "$work/lean.log" "listening on"
lean_url="http://127.0.0.1:$(port_of "$work/lean.log")/setting/"
"$bin/settings-service" --port 0 --file "$work/settings.txt" >"$work/stand.log" 2>&1 &
pids+=($!)
kes_wait_text 10000 "$work/stand.log" "listening on"
stand_url="http://127.0.0.1:$(port_of "$work/stand.log")/setting/"
declare -A delay_url
for d in $delays; do
  "$bin/settings-service" --port 0 --file "$work/settings.txt" --delay-ms "$d" \
    >"$work/stand-$d.log" 2>&1 &
  pids+=($!)
  kes_wait_text 10000 "$work/stand-$d.log" "listening on"
  delay_url[$d]="http://127.0.0.1:$(port_of "$work/stand-$d.log")/setting/"
done

# lighttpd serving the same settings as files, on a free loopback port.
light_url=
if command -v lighttpd >/dev/null; then
  mkdir -p "$work/lroot/setting/bench" "$work/ltmp"
  for i in $(seq 0 999); do printf 'value-of-setting-%s' "$i" >"$work/lroot/setting/bench/k$i"; done
  light_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$work/lighttpd.conf" <<EOF
server.document-root = "$work/lroot"
server.bind = "127.0.0.1"
server.port = $light_port
server.errorlog = "$work/lighttpd.err"
server.upload-dirs = ( "$work/ltmp" )
server.max-keep-alive-requests = 1000000
server.max-keep-alive-idle = 600
EOF
  lighttpd -D -f "$work/lighttpd.conf" >"$work/lighttpd.log" 2>&1 &
  pids+=($!)
  light_url="http://127.0.0.1:$light_port/setting/"
  kes_wait_for 10000 curl -sf -o /dev/null "${light_url}bench/k0" ||
    { echo "lighttpd did not start; its cases are left out:" >&2; cat "$work/lighttpd.err" >&2; light_url=; }
else
  echo "lighttpd is not installed; its cases are left out" >&2
fi

names_on() {
  dbus-send --bus="$1" --print-reply --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus org.freedesktop.DBus.ListNames
}

declare -A bus_address kescfg_pid
start_daemon() {
  bus_address[$1]=$(kes_bus_start "$work/$1.pid")
  pids+=("$(cat "$work/$1.pid")")
}
start_kescfg() { # bus settings-url [rules-file]
  mkdir -p "$work/run-$1"
  CBUS_ADDRESS=${bus_address[$1]} KESCFG_SETTINGS_URL=$2 VORN_LOG=stderr \
    KESCFG_ACCESS_FILE=${3:-$work/no-rules} \
    VORN_RUN_DIR="$work/run-$1" "$bin/kescfg" >"$work/kescfg-$1.log" 2>&1 &
  kescfg_pid[$1]=$!
  pids+=($!)
  kes_wait_for 10000 kes_owns_name "${bus_address[$1]}" ||
    { echo "kescfg does not serve on bus $1" >&2; exit 1; }
}

start_daemon daemon
start_daemon stand
start_daemon startup
start_daemon rules
buses=(daemon stand rules)
[ -n "$light_url" ] && { start_daemon light; buses+=(light); }
for d in $delays; do start_daemon "delay$d"; buses+=("delay$d"); done
if [ "$want_broker" != 0 ] && command -v dbus-broker-launch >/dev/null; then
  "$bin/bench_broker_start" "$work/broker.sock" "$root/devices/bus/private-bus.conf" \
    >"$work/broker.log" 2>&1 &
  pids+=($!)
  bus_address[broker]="unix:path=$work/broker.sock"
  if kes_wait_for 10000 names_on "${bus_address[broker]}" >/dev/null 2>&1; then
    buses+=(broker)
  else
    echo "dbus-broker did not start here; its cases are left out:" >&2
    cat "$work/broker.log" >&2
  fi
fi
start_kescfg daemon "$lean_url"
start_kescfg stand "$stand_url"
# The shipped rules; where the machine lacks the device's administrators'
# group (made by the package's sysusers file), a group it has stands in, so
# the rules are read and judged as on the device.
rules=$work/access.conf
cp "$root/deploy/access.conf" "$rules"
if ! getent group kescfg-admin >/dev/null; then
  stand_in_group=$(getent group nogroup >/dev/null && echo nogroup || id -gn)
  sed -i "s/group:kescfg-admin/group:$stand_in_group/" "$rules"
fi
start_kescfg rules "$lean_url" "$rules"
[ -n "$light_url" ] && start_kescfg light "$light_url"
for d in $delays; do start_kescfg "delay$d" "${delay_url[$d]}"; done
[ -n "${bus_address[broker]:-}" ] && [[ " ${buses[*]} " == *" broker "* ]] &&
  start_kescfg broker "$lean_url"

# Every long-lived process of the run, for binding them to the CPUs of a mode.
bind_all() {
  local p
  for p in "${pids[@]}"; do taskset -a -p -c "$1" "$p" >/dev/null 2>&1 || true; done
}

echo "=== memory: kescfg beside its floor (pinned to CPU $cpu)"
bind_all "$cpu"
CBUS_ADDRESS=${bus_address[daemon]} KESCFG_SETTINGS_URL=$lean_url "$bin/bench_floor" \
  >"$work/floor.log" 2>&1 &
floor=$!
pids+=($floor)
kes_wait_text 10000 "$work/floor.log" ready
CBUS_ADDRESS=${bus_address[daemon]} KESCFG_PID=${kescfg_pid[daemon]} FLOOR_PID=$floor \
  taskset -c "$cpu" "$bin/bench_rss" >"$out/singles.txt"
kill "$floor"

echo "=== another client's reads while one floods kescfg (stand-in)"
CBUS_ADDRESS=${bus_address[stand]} "$bin/bench_fairness" --ms 3000 >>"$out/singles.txt"

echo "=== farcall's AT shell connection against peers that negotiate without end"
"$bin/bench_atshell_peers" --ms 3000 2>/dev/null >>"$out/singles.txt"

echo "=== system calls per read (strace, $syscall_reads reads each)"
# strace counts every call of kescfg's threads while one client makes a fixed
# number of reads; the total is divided by that number.
syscalls() { # bus
  local trace=$work/strace-$1.txt
  strace -f -c -o "$trace" -p "${kescfg_pid[$1]}" 2>"$work/strace-$1.err" &
  local tracer=$!
  kes_wait_text 10000 "$work/strace-$1.err" "attached" ||
    { echo "strace did not attach to kescfg on $1" >&2; return 0; }
  CBUS_ADDRESS=${bus_address[$1]} KESCFG_SETTINGS_URL=$(url_of "$1") \
    "$bin/bench_round" --count-reads "$syscall_reads"
  kill -INT "$tracer"
  wait "$tracer" 2>/dev/null || true
  awk -v n="$syscall_reads" -v l="$1" '$NF == "total" { printf "syscalls_per_read_%s %.1f\n", l, $4 / n }' \
    "$trace" >>"$out/singles.txt"
}
cases_daemon="pingpong p2p cbus sdbus read chain curl plain readv100 write stat thr_read_1 thr_chain_1
  thr_read_8 thr_chain_8 thr_read_32 thr_chain_32 thr_conc_32 start_kescfg start_minimal"
cases_stand="read chain curl readv100"
cases_broker="cbus sdbus read chain"
cases_rules="read stat thr_read_32"
cases_light="read chain"
cases_delay=
for c in $clients; do cases_delay="$cases_delay thr_read_$c thr_conc_$c"; done
url_of() {
  case $1 in
    stand) echo "$stand_url" ;;
    light) echo "$light_url" ;;
    delay*) echo "${delay_url[${1#delay}]}" ;;
    *) echo "$lean_url" ;;
  esac
}
if command -v strace >/dev/null; then
  syscalls daemon
  syscalls stand
  [ -n "$light_url" ] && syscalls light
  syscalls rules
else
  echo "strace is not installed; system calls are not counted" >&2
fi

mkdir -p "$work/run-startup"
: >"$out/rounds.txt"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for mode in $modes; do
  if [ "$mode" = pinned ]; then set_cpus=$cpu; else set_cpus=$all_cpus; fi
  bind_all "$set_cpus"
  for r in $(seq "$rounds"); do
    echo "=== $mode round $r/$rounds"
    for bus in $(printf '%s\n' "${buses[@]}" | shuf); do
      cases_var=cases_$bus
      case_ms=$ms
      case $bus in delay*) cases_var=cases_delay; case_ms=$delay_ms ;; esac
      # shellcheck disable=SC2086
      CBUS_ADDRESS=${bus_address[$bus]} KESCFG_SETTINGS_URL=$(url_of "$bus") \
        STARTUP_BUS=${bus_address[startup]} VORN_LOG=stderr VORN_RUN_DIR="$work/run-startup" \
        KESCFG_ACCESS_FILE="$work/no-rules" \
        taskset -c "$set_cpus" "$bin/bench_round" --ms "$case_ms" --seed "$RANDOM" ${!cases_var} \
        2>>"$work/rounds.err" |
        while read -r c v; do echo "$mode $r $bus $c $v"; done >>"$out/rounds.txt" ||
        { echo "bench_round failed on $bus in $mode round $r:" >&2; tail -n 5 "$work/rounds.err" >&2; }
    done
  done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

{
  echo "==================== figures ===================="
  echo "commit $commit; $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "machine: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
  echo "software: Linux $(uname -r); $(dbus-daemon --version 2>/dev/null | head -n 1);" \
    "libcurl $(pkg-config --modversion libcurl 2>/dev/null || echo unknown);" \
    "$(lighttpd -v 2>/dev/null | head -n 1 | cut -d' ' -f1)"
  echo "pinned CPU: $cpu; case time per round: $ms ms (delay buses $delay_ms ms); service delays: $delays ms"
  echo "load average before $load_before, after $load_after"
  python3 "$root/bench/bench_pairs.py" "$out/rounds.txt" "$out/singles.txt"
} >"$out/table.txt"
echo
cat "$out/table.txt"
if [ -n "${KES_BENCH_PLOT:-}" ]; then
  sh "$root/bench/bench_plot.sh" "$out/table.txt" "$KES_BENCH_PLOT" ||
    echo "the plots could not be drawn" >&2
fi

v_out=$out/vbuf.txt
{
echo
echo "value buffers, ns per item (Google Benchmark, pinned; median of 5)"
taskset -c "$cpu" "$bin/bench_vbuf" --benchmark_min_time=0.2 --benchmark_repetitions=5 \
  --kes_out="$v_out" >/dev/null 2>&1
per_item() { awk -v n="$1" '$1 == n { for (i = 3; i <= NF; i++) { split($i, kv, "=");
  if (kv[1] == "items_per_second") { printf "%.1f", 1e9 / kv[2]; exit } } }' "$v_out"; }
for n in 10 1000 100000; do
  add=$(per_item "BM_VbufAdd/$n")
  dbl=$(per_item "BM_DoublingAdd/$n")
  parse=$(per_item "BM_VbufParse/$n")
  walk=$(per_item "BM_BareWalk/$n")
  printf '    %-52s %8s  (doubling buffer %s, ratio %s)\n' "kes_config_vbuf_add, $n items" "$add" \
    "$dbl" "$(awk -v a="$add" -v b="$dbl" 'BEGIN { printf "%.2f", a / b }')"
  printf '    %-52s %8s  (bare walk %s, ratio %s)\n' "kes_config_vbuf_parse, $n items" "$parse" \
    "$walk" "$(awk -v a="$parse" -v b="$walk" 'BEGIN { printf "%.2f", a / b }')"
done
} | tee -a "$out/table.txt"

if [ -n "${KES_BENCH_DOC:-}" ]; then
  python3 - "$KES_BENCH_DOC" "$out/table.txt" <<'PY'
import sys
doc, table = sys.argv[1], open(sys.argv[2]).read()
text = open(doc).read()
begin, end = "<!-- bench.sh output begins -->\n", "<!-- bench.sh output ends -->"
a, b = text.index(begin) + len(begin), text.index(end)
open(doc, "w").write(text[:a] + "```\n" + table + "```\n" + text[b:])
PY
  echo "the table is in $KES_BENCH_DOC"
fi

