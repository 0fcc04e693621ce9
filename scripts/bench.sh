#!/usr/bin/env bash
# The benchmark command: installs what is missing, builds the benchmarks in
# Release, and runs paired rounds. Everything runs at the same time: a
# dbus-daemon and a dbus-broker bus, each with kescfg reading from the
# benchmarks' lean HTTP server; a third bus with kescfg on the settings
# stand-in; a fourth, empty, for start-up times. Each round runs bench_round
# on every bus in random order, and bench_round runs its cases in random
# order, so that both sides of a ratio are taken moments apart; a ratio is
# the median of its per-round ratios, shown with their range. The rounds run
# pinned (every process on one CPU) and then unpinned. Memory (kescfg beside
# a program linked like it that made one GET) and system calls per read
# (strace) are taken once. bench/bench_pairs.py prints the table: every goal
# with its ratio, its range and whether it is met.
#   scripts/bench.sh
# Settings (environment):
#   KES_BENCH_BUILD     build folder (default build/bench)
#   KES_BENCH_ROUNDS    rounds per mode (default 7)
#   KES_BENCH_MS        milliseconds each case runs in a round (default 300)
#   KES_BENCH_MODES     "pinned unpinned" (default), or one of them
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
rounds=${KES_BENCH_ROUNDS:-7}
ms=${KES_BENCH_MS:-300}
modes=${KES_BENCH_MODES:-pinned unpinned}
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

names_on() {
  dbus-send --bus="$1" --print-reply --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus org.freedesktop.DBus.ListNames
}

declare -A bus_address kescfg_pid
start_daemon() {
  bus_address[$1]=$(kes_bus_start "$work/$1.pid")
  pids+=("$(cat "$work/$1.pid")")
}
start_kescfg() { # bus settings-url
  mkdir -p "$work/run-$1"
  CBUS_ADDRESS=${bus_address[$1]} KESCFG_SETTINGS_URL=$2 VORN_LOG=stderr \
    VORN_RUN_DIR="$work/run-$1" "$bin/kescfg" >"$work/kescfg-$1.log" 2>&1 &
  kescfg_pid[$1]=$!
  pids+=($!)
  kes_wait_for 10000 kes_owns_name "${bus_address[$1]}" ||
    { echo "kescfg does not serve on bus $1" >&2; exit 1; }
}

start_daemon daemon
start_daemon stand
start_daemon startup
buses=(daemon stand)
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

echo "=== system calls per read (strace)"
syscalls() { # bus label
  local trace=$work/strace-$1.txt
  strace -f -c -o "$trace" -p "${kescfg_pid[$1]}" 2>/dev/null &
  local tracer=$!
  sleep 0.5
  local ns
  ns=$(CBUS_ADDRESS=${bus_address[$1]} KESCFG_SETTINGS_URL=$2 \
    "$bin/bench_round" --ms 1000 read | awk '{ print $2 }')
  kill -INT "$tracer"
  wait "$tracer" 2>/dev/null || true
  # bench_round's reads: its 1000 ms at the measured time per read, and its
  # start (one read) and warm-up (five).
  local calls
  calls=$(awk '$NF == "total" { print $4 }' "$trace")
  awk -v c="$calls" -v ns="$ns" -v l="$1" \
    'BEGIN { printf "syscalls_per_read_%s %.1f\n", l, c / (1e9 / ns + 6) }' >>"$out/singles.txt"
}
if command -v strace >/dev/null; then
  syscalls daemon "$lean_url"
  syscalls stand "$stand_url"
else
  echo "strace is not installed; system calls are not counted" >&2
fi

cases_daemon="pingpong p2p cbus sdbus read chain curl plain readv100 write thr_read_1 thr_chain_1
  thr_read_8 thr_chain_8 thr_read_32 thr_chain_32 start_kescfg start_minimal"
cases_stand="read chain curl readv100"
cases_broker="cbus sdbus read chain"
url_of() { case $1 in stand) echo "$stand_url" ;; *) echo "$lean_url" ;; esac; }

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
      # shellcheck disable=SC2086
      CBUS_ADDRESS=${bus_address[$bus]} KESCFG_SETTINGS_URL=$(url_of "$bus") \
        STARTUP_BUS=${bus_address[startup]} VORN_LOG=stderr VORN_RUN_DIR="$work/run-startup" \
        taskset -c "$set_cpus" "$bin/bench_round" --ms "$ms" --seed "$RANDOM" ${!cases_var} \
        2>>"$work/rounds.err" |
        while read -r c v; do echo "$mode $r $bus $c $v"; done >>"$out/rounds.txt" ||
        { echo "bench_round failed on $bus in $mode round $r:" >&2; tail -n 5 "$work/rounds.err" >&2; }
    done
  done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

echo
echo "==================== figures ===================="
echo "machine: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
echo "pinned CPU: $cpu; case time per round: $ms ms; load average before $load_before, after $load_after"
python3 "$root/bench/bench_pairs.py" "$out/rounds.txt" "$out/singles.txt" | tee "$out/table.txt"
if [ -n "${KES_BENCH_PLOT:-}" ]; then
  sh "$root/bench/bench_plot.sh" "$out/table.txt" "$KES_BENCH_PLOT" ||
    echo "the plots could not be drawn" >&2
fi

v_out=$out/vbuf.txt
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
