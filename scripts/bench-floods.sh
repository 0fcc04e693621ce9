#!/usr/bin/env bash
# The flood benchmark: kescfg under the access rules "* read kescfg." on a
# private bus (devices/bus/private-bus.conf) with the settings stand-in, one
# client sending 300 000 writes the rules refuse (20-byte values, then 4 KiB
# ones) while another reads; bench/bench_floods.cpp prints the figures.
#   scripts/bench-floods.sh
# Settings (environment):
#   KES_BENCH_BUILD     build folder (default build/bench)
#   KES_FLOODS_WRITES   writes of each flood (default 300000)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kes_root=$root
. "$root/scripts/lib.sh"

build=${KES_BENCH_BUILD:-$root/build/bench}
echo "=== Release build in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKES_SANITIZE=OFF \
  -DKES_BUILD_BENCH=ON -DKES_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target kescfg settings-service bench_floods >/dev/null
bin=$build/bin

work=$(mktemp -d "${TMPDIR:-/tmp}/kes-floods.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "bench/k0=value" >"$work/settings.txt"
"$bin/settings-service" --port 0 --file "$work/settings.txt" >"$work/stand.log" 2>&1 &
pids+=($!)
kes_wait_text 10000 "$work/stand.log" "listening on"
port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/stand.log" | head -n 1)

address=$(kes_bus_start "$work/bus.pid")
pids+=("$(cat "$work/bus.pid")")
printf '* read kescfg.\n' >"$work/access.conf"
mkdir -p "$work/run"
CBUS_ADDRESS=$address KESCFG_SETTINGS_URL="http://127.0.0.1:$port/setting/" \
  KESCFG_ACCESS_FILE="$work/access.conf" VORN_LOG=stderr VORN_RUN_DIR="$work/run" \
  "$bin/kescfg" >"$work/kescfg.log" 2>&1 &
kescfg=$!
pids+=($kescfg)
kes_wait_for 10000 kes_owns_name "$address" ||
  { echo "kescfg does not serve" >&2; exit 1; }

echo "=== another client's reads while one sends writes the rules refuse ($(git -C "$root" rev-parse --short HEAD))"
CBUS_ADDRESS=$address KESCFG_PID=$kescfg "$bin/bench_floods" --writes "${KES_FLOODS_WRITES:-300000}"
echo "=== kescfg's log lines during the floods: $(wc -l <"$work/kescfg.log")"
