#!/usr/bin/env bash
# The benchmark command: installs what is missing, builds the benchmarks in
# Release, starts a private bus, the settings stand-in and kescfg, runs every
# benchmark and prints a table of the figures and their ratios. The bus
# figures are taken under dbus-daemon and, where it can be started here, once
# more under dbus-broker.
#   scripts/bench.sh
# Settings (environment):
#   KES_BENCH_BUILD     build folder (default build/bench)
#   KES_BENCH_REPS      repetitions of each benchmark, median taken (default 5)
#   KES_BENCH_MIN_TIME  seconds each repetition runs at least (default 0.3)
#   KES_BENCH_BROKER    0 skips the dbus-broker run, 1 installs dbus-broker
#                       even on a machine that systemd runs
#   KES_BENCH_CPUS      CPUs every process of the run is bound to, as taskset
#                       takes them (default: the last CPU alone, so that the
#                       figures are of work and context switches rather than
#                       of waking idle CPUs); "all" binds nothing
#   KES_BENCH_OUT       folder that keeps the raw results (default: a
#                       temporary one, removed at the end)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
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
reps=${KES_BENCH_REPS:-5}
min_time=${KES_BENCH_MIN_TIME:-0.3}
echo "=== Release build in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKES_SANITIZE=OFF \
  -DKES_BUILD_BENCH=ON -DKES_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
bin=$build/bin

cpus=${KES_BENCH_CPUS:-$(($(nproc) - 1))}
if [ "$cpus" = all ]; then pin=(); else pin=(taskset -c "$cpus"); fi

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

# Polls a command for up to 10 s.
wait_for() {
  local i
  for i in $(seq 200); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.05
  done
  echo "timed out waiting for: $*" >&2
  return 1
}

# The settings stand-in with the settings bench/k0 ... bench/k999.
for i in $(seq 0 999); do echo "bench/k$i=value-of-setting-$i"; done >"$work/settings.txt"
"${pin[@]}" "$bin/settings-service" --port 0 --file "$work/settings.txt" >"$work/settings.log" 2>&1 &
pids+=($!)
wait_for grep -q "listening on" "$work/settings.log"
port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/settings.log" | head -n 1)
export KESCFG_SETTINGS_URL="http://127.0.0.1:$port/setting/"

bench_args=(--benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true
  --benchmark_min_time="$min_time")

names_on_bus() {
  dbus-send --bus="$CBUS_ADDRESS" --print-reply --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus org.freedesktop.DBus.ListNames
}
kescfg_serves() { names_on_bus | grep -q 'org\.vorn\.Cbus\.Prefix\._kes_config\._"'; }

# One round of the bus benchmarks on the bus at CBUS_ADDRESS; results in
# $out/<label>.txt.
run_on_bus() {
  local label=$1
  local res=$out/$label.txt
  : >"$res"
  mkdir -p "$work/run-$label"
  VORN_LOG=stderr VORN_RUN_DIR="$work/run-$label" "${pin[@]}" "$bin/kescfg" >"$work/kescfg-$label.log" 2>&1 &
  local kescfg=$!
  pids+=($kescfg)
  wait_for kescfg_serves
  echo "=== $label: kescfg resident memory"
  KESCFG_PID=$kescfg "${pin[@]}" "$bin/bench_rss" --kes_out="$res" --benchmark_repetitions=1
  echo "=== $label: bus round trips"
  "${pin[@]}" "$bin/bench_bus" "${bench_args[@]}" --kes_out="$res"
  echo "=== $label: reads through kescfg"
  "${pin[@]}" "$bin/bench_config" "${bench_args[@]}" --kes_out="$res"
  kill "$kescfg"
  wait "$kescfg" 2>/dev/null || true
}

echo "=== dbus-daemon"
CBUS_ADDRESS=$("${pin[@]}" "$root/devices/bus/vorn-bus-start" "$work/daemon.pid")
export CBUS_ADDRESS
pids+=("$(cat "$work/daemon.pid")")
run_on_bus dbus-daemon
kill "$(cat "$work/daemon.pid")"

broker_ran=0
if [ "$want_broker" != 0 ] && command -v dbus-broker-launch >/dev/null; then
  echo "=== dbus-broker"
  "${pin[@]}" "$bin/bench_broker_start" "$work/broker.sock" "$root/devices/bus/private-bus.conf" \
    >"$work/broker.log" 2>&1 &
  pids+=($!)
  export CBUS_ADDRESS="unix:path=$work/broker.sock"
  if wait_for names_on_bus; then
    run_on_bus dbus-broker
    broker_ran=1
  else
    echo "dbus-broker did not start here; its run is skipped:" >&2
    cat "$work/broker.log" >&2
  fi
fi

echo "=== value buffers"
: >"$out/vbuf.txt"
"${pin[@]}" "$bin/bench_vbuf" "${bench_args[@]}" --kes_out="$out/vbuf.txt"

: >"$out/sizes.txt"
for p in kescfg kescfg_cli farcall bootbank; do
  strip -o "$work/$p.stripped" "$bin/$p"
  echo "$p $(stat -c %s "$work/$p.stripped")" >>"$out/sizes.txt"
done

# ---- the table ----
# Per-iteration nanoseconds of a result, or a counter of it.
val() { awk -v n="$2" '$1 == n { print $2; exit }' "$1"; }
ctr() {
  awk -v n="$2" -v c="$3" '$1 == n { for (i = 3; i <= NF; i++) { split($i, kv, "=");
    if (kv[1] == c) { print kv[2]; exit } } }' "$1"
}
# Nanoseconds per item from items_per_second.
per_item() { awk -v r="$(ctr "$1" "$2" items_per_second)" 'BEGIN { printf "%.1f", 1e9 / r }'; }
f() { awk "BEGIN { printf \"%.${2:-2}f\", $1 }"; }
verdict() { if awk "BEGIN { exit !($1) }"; then echo "met"; else echo "NOT met"; fi; }

bus_table() {
  local r=$out/$1.txt
  local cbus sd pp relay read curl part
  cbus=$(val "$r" BM_CbusRoundTrip/real_time)
  sd=$(val "$r" BM_SdbusRoundTrip/real_time)
  pp=$(val "$r" BM_SocketpairPingPong/real_time)
  relay=$(val "$r" BM_SocketpairRelay/real_time)
  read=$(val "$r" BM_KescfgRead/real_time)
  curl=$(val "$r" BM_CurlGet/real_time)
  part=$(val "$r" BM_BusPart/real_time)
  chain=$(val "$r" BM_BusHttpChain/real_time)
  echo
  echo "Bus: $1"
  printf '  %-44s %9s us\n' "cbus round trip (empty request)" "$(f "$cbus / 1000" 1)"
  printf '  %-44s %9s us\n' "raw sd-bus method call, same daemon" "$(f "$sd / 1000" 1)"
  printf '  %-44s %9s us\n' "socket pair ping-pong (2 hops)" "$(f "$pp / 1000" 1)"
  printf '  %-44s %9s us\n' "socket pair through a relay (4 hops)" "$(f "$relay / 1000" 1)"
  printf '  %-44s %9s     goal <= 1.10: %s\n' "cbus / raw sd-bus" "$(f "$cbus / $sd")" \
    "$(verdict "$cbus <= 1.10 * $sd")"
  printf '  %-44s %9s\n' "cbus / socket pair ping-pong" "$(f "$cbus / $pp" 1)"
  printf '  %-44s %9s\n' "cbus / relay" "$(f "$cbus / $relay" 1)"
  printf '  %-44s %9s us\n' "read one setting through kescfg" "$(f "$read / 1000" 1)"
  printf '  %-44s %9s us\n' "libcurl GET, reused handle (HTTP part)" "$(f "$curl / 1000" 1)"
  printf '  %-44s %9s us\n' "cbus request of a read's sizes (bus part)" "$(f "$part / 1000" 1)"
  printf '  %-44s %9s     goal <= 1.15: %s\n' "read / (HTTP part + bus part)" \
    "$(f "$read / ($curl + $part)")" "$(verdict "$read <= 1.15 * ($curl + $part)")"
  printf '  %-44s %9s us\n' "same chain, minimal server instead of kescfg" "$(f "$chain / 1000" 1)"
  printf '  %-44s %9s\n' "read / same chain (cost of kescfg's code)" "$(f "$read / $chain")"
  local n r1 r10 r1000
  for n in 1 10 100 1000; do
    printf '  %-44s %9s us\n' "readv of $n, per item" \
      "$(f "$(per_item "$r" BM_Readv/$n/real_time) / 1000" 1)"
  done
  r10=$(per_item "$r" BM_Readv/10/real_time)
  r1000=$(per_item "$r" BM_Readv/1000/real_time)
  printf '  %-44s %9s     goal <= 1.20: %s\n' "readv per item, 1000 / 10" "$(f "$r1000 / $r10")" \
    "$(verdict "$r1000 <= 1.2 * $r10")"
  local rn=BM_KescfgRss/iterations:1/real_time w
  for w in start 1000 10000 50000; do
    printf '  %-44s %9s KiB, own (private dirty) %s KiB\n' "kescfg resident after $w" \
      "$(f "$(ctr "$r" $rn rss_${w}_kib)" 0)" "$(f "$(ctr "$r" $rn own_${w}_kib)" 0)"
  done
  local s1000 s10000 s50000
  s1000=$(ctr "$r" $rn rss_1000_kib)
  s10000=$(ctr "$r" $rn rss_10000_kib)
  s50000=$(ctr "$r" $rn rss_50000_kib)
  printf '  %-44s %9s     goal < 4096: %s\n' "resident after 10000 reads, KiB" "$(f "$s10000" 0)" \
    "$(verdict "$s10000 < 4096")"
  printf '  %-44s %9s     goal 0: %s\n' "growth from 1000 to 10000 reads, KiB" \
    "$(f "$s10000 - $s1000" 0)" "$(verdict "$s10000 <= $s1000")"
  printf '  %-44s %9s\n' "growth from 10000 to 50000 reads, KiB" "$(f "$s50000 - $s10000" 0)"
}

echo
echo "==================== figures (median of $reps; CPUs: $cpus) ===================="
bus_table dbus-daemon
if [ "$broker_ran" = 1 ]; then
  bus_table dbus-broker
  d=$(val "$out/dbus-daemon.txt" BM_CbusRoundTrip/real_time)
  b=$(val "$out/dbus-broker.txt" BM_CbusRoundTrip/real_time)
  echo
  printf '  %-44s %9s\n' "cbus round trip, dbus-broker / dbus-daemon" "$(f "$b / $d")"
fi

v=$out/vbuf.txt
echo
echo "Value buffers (ns per item)"
for n in 10 1000 100000; do
  printf '  %-44s %9s ns   (buffer moved after %s of the records)\n' \
    "kes_config_vbuf_add, $n items" "$(per_item "$v" BM_VbufAdd/$n)" \
    "$(f "100 * $(ctr "$v" BM_VbufAdd/$n moves_per_item)" 3)%"
done
for n in 10 1000 100000; do
  printf '  %-44s %9s ns   (moved after %s)\n' "  same, a small block allocated between" \
    "$(per_item "$v" BM_VbufAddInterleaved/$n)" \
    "$(f "100 * $(ctr "$v" BM_VbufAddInterleaved/$n moves_per_item)" 3)%"
done
for n in 10 1000 100000; do
  printf '  %-44s %9s ns\n' "kes_config_vbuf_parse, $n items" "$(per_item "$v" BM_VbufParse/$n)"
done
mps=$(f "$(ctr "$v" BM_VbufParse/100000 items_per_second) / 1e6" 0)
printf '  %-44s %9s M/s   goal >= 50: %s\n' "parse rate, 100000 items" "$mps" "$(verdict "$mps >= 50")"

echo
echo "Stripped sizes (this machine's architecture, Release)"
while read -r p s; do printf '  %-44s %9s bytes\n' "$p" "$s"; done <"$out/sizes.txt"
