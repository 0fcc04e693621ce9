#!/usr/bin/env bash
# The run command: installs and builds only what the simulated device needs,
# brings it up on this machine (private bus, settings web service, main
# configuration service, AT shell, kescfg, farcall) and opens kescfg_cli at
# its prompt. Everything it started is stopped when kescfg_cli ends.
#
# The services run in process groups (and sessions) of their own, so that
# Control-Z or Control-C at the prompt reach only the operator tool: the
# device goes on serving a second terminal meanwhile.
#
# Settings (environment):
#   KES_DEVICE_DIR   state and logs (default: build/device)
#   KES_HTTP_PORT    settings web service port (default 8080, else a free one)
#   FARCALL_ATSHELL_PORT  AT shell port (default 5454, else a free one)
#   KES_RUN_BIN      run the programs of this folder (e.g. build/normal/bin)
#                    and install and build nothing
#   KES_JOBS         parallel build jobs (default: the number of cores)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kes_root=$root
. "$root/scripts/lib.sh"

# The programs and stand-ins the device starts, and the tools it offers.
targets=(kescfg kescfg_cli farcall vorn-shell settings-service maincfg-service maincfg-ctl
         atshell-sim sms-deliver)
if [ -n "${KES_RUN_BIN:-}" ]; then
  bin=$(cd "$KES_RUN_BIN" && pwd)
else
  "$root/scripts/deps.sh" device
  build="$root/build/run"
  if [ ! -f "$build/CMakeCache.txt" ]; then
    echo "configuring $build (programs only, no tests)"
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKES_BUILD_TESTS=OFF \
      -DKES_BUILD_DOCS=OFF >/dev/null
  fi
  cmake --build "$build" -j "${KES_JOBS:-$(nproc)}" --target "${targets[@]}"
  bin="$build/bin"
fi

dev=${KES_DEVICE_DIR:-$root/build/device}
mkdir -p "$dev/logs" "$dev/run"
chmod 700 "$dev/run"
: >"$dev/run/services.pid"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -f "$dev/run/services.pid"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 143' TERM

# A port that nothing listens on: the wanted one if free, else one the kernel picks.
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
pick_port() {
  if port_free "$1"; then echo "$1"; return; fi
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
    echo $(( (RANDOM % 20000) + 30000 ))
}
start() { # name, then the command
  local name=$1; shift
  # setsid: a session and process group of its own, away from the terminal's
  # job control (this script's job is not a group leader, so setsid runs the
  # command in place and $! is the service itself).
  setsid "$@" </dev/null >"$dev/logs/$name.log" 2>&1 &
  pids+=($!)
  # The services' process ids, for whoever must stop a device whose run
  # command was killed outright.
  echo "$! $name" >>"$dev/run/services.pid"
}

# 1. The private bus (a daemon in a session of its own).
CBUS_ADDRESS=$(kes_bus_start "$dev/run/dbus.pid" 2>"$dev/logs/dbus.log")
pids+=("$(cat "$dev/run/dbus.pid")")
echo "$(cat "$dev/run/dbus.pid") dbus" >>"$dev/run/services.pid"
export CBUS_ADDRESS VORN_LOG=stderr VORN_RUN_DIR="$dev/run"
echo "bus:      $CBUS_ADDRESS"

# 2. The settings web service and kescfg.
http_port=$(pick_port "${KES_HTTP_PORT:-8080}")
export KESCFG_SETTINGS_URL="http://127.0.0.1:$http_port/setting/"
# The device's own access rules, never the machine's /etc/kescfg: none until
# one is written to this file (then kill -HUP kescfg).
export KESCFG_ACCESS_FILE="$dev/access.conf"
[ -f "$dev/settings.txt" ] || printf 'net/mode=off\n' >"$dev/settings.txt"
start settings "$bin/settings-service" --port "$http_port" --file "$dev/settings.txt" --webdav
kes_wait_text 10000 "$dev/logs/settings.log" 'listening'
echo "settings: $KESCFG_SETTINGS_URL (state in $dev/settings.txt)"
start kescfg "$bin/kescfg"
# The prompt opens only once kescfg serves its prefix on the bus, so the
# first command typed reaches it (a write sent earlier would be lost).
kes_wait_for 10000 kes_owns_name "$CBUS_ADDRESS" ||
  echo "kescfg does not serve yet (see $dev/logs/kescfg.log)" >&2
echo "kescfg:   running; its shell: $bin/vorn-shell kescfg (VORN_RUN_DIR=$VORN_RUN_DIR)"

# 3. farcall and its peers.
export FARCALL_ATSHELL_PORT=$(pick_port "${FARCALL_ATSHELL_PORT:-5454}")
export FARCALL_SENDSMS="$bin/sendsms-sim" SENDSMS_LOG="$dev/logs/sent-sms.log"
# The SMS service of this device is sms-deliver, run by whoever runs the
# device: farcall takes message signals from that user alone.
export FARCALL_SMS_SENDERS="$(id -un)"
# The AT shell stand-in runs as that user too.
export FARCALL_ATSHELL_USER="$(id -un)"
# Demo settings of the main configuration service, written once: remote
# commands on, one trusted number range, and a password drawn at random
# (there is no built-in one). Change them with maincfg-ctl; they are kept
# in this file.
if [ ! -f "$dev/maincfg.txt" ]; then
  password=$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
  cat >"$dev/maincfg.txt" <<SETTINGS
cfg.admin.remote_activation.at_commands.enabled int 1
cfg.admin.remote_activation.password string $password
cfg.admin.remote_activation.trusted_numbers.0 string +4917*
SETTINGS
  chmod 600 "$dev/maincfg.txt"
fi
password=$(sed -n 's/^cfg\.admin\.remote_activation\.password string //p' "$dev/maincfg.txt")
start maincfg "$bin/maincfg-service" --file "$dev/maincfg.txt"
kes_wait_text 10000 "$dev/logs/maincfg.log" 'ready'
start atshell "$bin/atshell-sim" --port "$FARCALL_ATSHELL_PORT"
kes_wait_text 10000 "$dev/logs/atshell.log" 'listening'
start farcall "$bin/farcall"
mkdir -p "$dev/sms"
echo "farcall:  running; AT shell on 127.0.0.1:$FARCALL_ATSHELL_PORT; replies in $SENDSMS_LOG"
echo "          send one: $bin/sms-deliver --dir $dev/sms --from +491701234567 'ATCO 1 ${password:-<password>} +CSQ'"

echo "logs:     $dev/logs"
echo "another terminal reaches this device after: export CBUS_ADDRESS='$CBUS_ADDRESS' VORN_RUN_DIR='$VORN_RUN_DIR'"

# 4. The operator tool at its prompt.
# The tool logs to syslog, not onto the operator's terminal.
env -u VORN_LOG "$bin/kescfg_cli"
