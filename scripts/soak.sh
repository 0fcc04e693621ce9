#!/usr/bin/env bash
# The soak run: clients of the configuration client library read and write
# through kescfg while faults are injected in turn, then a check that every
# write reported as sent (and not superseded by a later write of the same
# client to the same setting) is at the settings service, and the figures.
#
#   scripts/soak.sh                  one round of every fault (about 80 s)
#   scripts/soak.sh --minutes 30     rounds of faults for 30 minutes
#   options: --clients N (8)  --names K (settings per client, 8)
#            --pause-ms MS (between a client's rounds, 10)
#            --flood-s S (2)  --slow-ms MS (settings service delay, 300)
#            --restart-sec S (the supervisor's wait before a restart, 2)
#            --faults "F..." (the faults of a round, in order; default all)
#            --bin DIR (the programs, default build/normal/bin)
#            --keep (leave the run's folder for a look afterwards)
#            --plot DIR (draw the figures as SVG files into DIR with gnuplot:
#              soak-latency.svg, soak-recovery.svg, soak-memory.svg)
#            --replot RUNDIR (with --plot: draw them from the folder of an
#              earlier run kept with --keep, and run nothing)
#
# The faults, each followed by a wait until every client reads its own
# writes again and a calm spell:
#   settings-slow   the running settings service answers every request MS
#                   late for 5 s (its SIGUSR1), then at once again (SIGUSR2)
#   settings-stop   the settings service is stopped, then started again
#   kescfg-kill     kescfg is killed (SIGKILL); its supervisor starts it again
#   kescfg-term     kescfg is stopped (SIGTERM); started again likewise
#   bus-kill        the bus daemon is killed and started at the same address;
#                   kescfg, farcall, the main configuration service and the
#                   clients end and their supervisors start them again; an
#                   operator tool at its prompt must end with status 1
#   flood           one more client writes as fast as the bus takes it
#   atshell-drop    the AT shell is killed in the middle of a command of
#                   farcall and started again; farcall must answer the next
#
# Every program runs under a small supervisor loop standing in for its
# systemd unit (Restart=on-failure, RestartSec=2). Exit status 0 when the
# check passes, 1 when a write reported as sent is lost or a program did
# not recover, 2 on a usage error.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kes_root=$root
. "$root/scripts/lib.sh"

all_faults="settings-slow settings-stop kescfg-kill kescfg-term bus-kill flood atshell-drop"
faults=$all_faults minutes=0 clients=8 names=8 pause_ms=10 flood_s=2 slow_ms=300 restart_sec=2 keep=0 plot="" replot=""
bin="$root/build/normal/bin"
help() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }
usage() { help >&2; exit 2; }
while [ $# -gt 0 ]; do
  case $1 in
    --minutes) minutes=$2; shift 2 ;;
    --clients) clients=$2; shift 2 ;;
    --names) names=$2; shift 2 ;;
    --pause-ms) pause_ms=$2; shift 2 ;;
    --flood-s) flood_s=$2; shift 2 ;;
    --slow-ms) slow_ms=$2; shift 2 ;;
    --restart-sec) restart_sec=$2; shift 2 ;;
    --bin) bin=$(cd "$2" && pwd); shift 2 ;;
    --faults) faults=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --plot) mkdir -p "$2"; plot=$(cd "$2" && pwd); shift 2 ;;
    --replot) replot=$(cd "$2" && pwd); shift 2 ;;
    --help) help; exit 0 ;;
    *) usage ;;
  esac
done
for f in $faults; do
  case " $all_faults " in *" $f "*) ;; *) echo "soak: unknown fault $f" >&2; usage ;; esac
done
# The figures as plots, drawn from a run's report and its memory samples in
# the run's folder $dir: read latency per row, recovery per kind of fault,
# memory over the run with the faults' beginnings marked.
draw_plots() {
  local data=$dir/plot
  mkdir -p "$data"
  # The rows of the operations table: name (quoted), p50, p99.
  awk '/^operations of the clients/ { on = 1; getline; next }
       on && /^[^ ]/ { on = 0 }
       on { n = NF; name = $1; for (i = 2; i <= n - 7; i++) name = name " " $i
            printf "\"%s\" %s %s\n", name, $(n - 3), $(n - 2) }' "$dir/report.txt" >"$data/latency.txt"
  # Each fault's recovery, then median and maximum per kind.
  awk '$2 == "lasted" && $6 != "never" { print $1, $6 }' "$dir/report.txt" | sort -k1,1 -k2,2n |
    awk '{ v[$1, ++n[$1]] = $2 } END { for (k in n) print k, v[k, int(n[k] / 2) + 1], v[k, n[k]] }' |
    sort >"$data/recovery.txt"
  local t0
  t0=$(awk 'NR == 1 { print $1 }' "$dir/memory.txt")
  for p in kescfg dbus; do
    awk -v p="$p" -v t0="$t0" '$2 == p { printf "%.2f %.2f\n", ($1 - t0) / 6e7, $3 / 1024 }' \
      "$dir/memory.txt" >"$data/memory-$p.txt"
  done
  awk -v t0="$t0" '$3 == "begin" { printf "%.2f\n", ($1 - t0) / 6e7 }' "$dir/events.txt" \
    >"$data/faults.txt"
  kes_plot "$plot/soak-latency.svg" <<GNUPLOT
set title "Reads of the clients during each fault (ms, log scale)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set logscale y
set yrange [0.01:*]
set ylabel "read latency (ms)"
set xtics rotate by -30
set key top left
plot "$data/latency.txt" using 2:xtic(1) title "p50", "" using 3 title "p99"
GNUPLOT
  kes_plot "$plot/soak-recovery.svg" <<GNUPLOT
set title "Recovery after each kind of fault (s)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set ylabel "from the fault's end until every client read its write back (s)"
set yrange [0:*]
set xtics rotate by -30
set key top left
plot "$data/recovery.txt" using 2:xtic(1) title "median", "" using 3 title "max"
GNUPLOT
  kes_plot "$plot/soak-memory.svg" <<GNUPLOT
set title "Resident memory over the run (MiB; a mark at each fault's beginning)"
set xlabel "minutes"
set ylabel "MiB"
set yrange [0:*]
set key bottom right opaque
plot "$data/memory-kescfg.txt" using 1:2 with lines lw 2 title "kescfg", \
     "$data/memory-dbus.txt" using 1:2 with lines lw 2 title "bus daemon", \
     "$data/faults.txt" using 1:(0.5) with points pt 9 ps 0.8 title "fault"
GNUPLOT
  echo "plots: $plot/soak-latency.svg $plot/soak-recovery.svg $plot/soak-memory.svg"
}
if [ -n "$replot" ]; then
  [ -n "$plot" ] && [ -f "$replot/report.txt" ] ||
    { echo "soak: --replot needs --plot and a kept run's folder" >&2; usage; }
  dir=$replot
  draw_plots
  exit 0
fi
for p in kescfg kescfg_cli farcall settings-service maincfg-service atshell-sim sms-deliver \
         sendsms-sim kes-soak; do
  [ -x "$bin/$p" ] || { echo "soak: $bin/$p is missing (build first)" >&2; exit 2; }
done

dir=$(mktemp -d /tmp/kes-soak.XXXXXX)
mkdir -p "$dir/logs" "$dir/run" "$dir/sms" "$dir/pids"
chmod 700 "$dir/run"
cleanup() {
  touch "$dir/stopping"
  if [ "$keep" = 1 ]; then echo "soak: the run's folder is $dir"; fi
  # Not a word from the shell about the jobs it ends here.
  exec 2>/dev/null
  # The supervisor loops first, so that none starts its program again.
  for f in "$dir"/pids/loop.*; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null || true; done
  for f in "$dir"/pids/*; do
    [ -f "$f" ] || continue
    case $f in */loop.*) ;; *) kill -9 "$(cat "$f")" 2>/dev/null || true ;; esac
  done
  for j in $(jobs -p); do kill "$j" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ "$keep" = 1 ] || rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

now_us() { date +%s%6N; }
ev() { echo "$(now_us) $*" >>"$dir/events.txt"; echo "soak: $(date +%T) $*"; }
pid_of() { cat "$dir/pids/$1" 2>/dev/null || echo 0; }
gone() { ! kill -0 "$1" 2>/dev/null; }
# Starts a service that the faults kill: outside this shell's jobs (the
# subshell ends at once), so that its end is no job of this shell to report;
# its id is in pids/NAME.
spawn() { # name, log, command
  local name=$1 log=$2; shift 2
  ( "$@" </dev/null >>"$log" 2>&1 & echo $! >"$dir/pids/$name" )
}
# Kills a spawned service and waits until it is gone.
stop() {
  local pid
  pid=$(pid_of "$1")
  kill -9 "$pid" 2>/dev/null || true
  kes_wait_for 10000 gone "$pid" || echo "soak: $1 ($pid) did not end" >&2
}

# A program under a supervisor loop, as its unit would run it: started
# again restart_sec after it ends, until the run stops. The program's id is
# in pids/NAME, the loop's in pids/loop.NAME.
supervise() {
  local name=$1; shift
  (
    trap 'kill -9 "$child" 2>/dev/null; exit 0' TERM
    while [ ! -e "$dir/stopping" ]; do
      "$@" </dev/null >>"$dir/logs/$name.log" 2>&1 &
      child=$!
      echo "$child" >"$dir/pids/$name"
      status=0
      # (Quiet: a program killed by a fault is no news.)
      { wait "$child"; } 2>/dev/null || status=$?
      echo "$(now_us) $name ended with status $status" >>"$dir/logs/exits.txt"
      [ -e "$dir/stopping" ] && break
      sleep "$restart_sec"
    done
  ) &
  echo $! >"$dir/pids/loop.$name"
}

# The bus: at a fixed address, so that a new daemon takes the place of a
# killed one.
bus_path="$dir/bus"
export CBUS_ADDRESS="unix:path=$bus_path"
bus_up() {
  dbus-send --bus="$CBUS_ADDRESS" --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetId >/dev/null 2>&1
}
start_bus() {
  spawn dbus "$dir/logs/dbus.log" dbus-daemon --config-file="$root/devices/bus/private-bus.conf" \
    --address="$CBUS_ADDRESS" --nofork
  kes_wait_for 10000 bus_up || { echo "soak: the bus daemon did not start" >&2; exit 1; }
}
owns_name() { kes_owns_name "$CBUS_ADDRESS" "$1"; }
kescfg_name=$kes_provider

# The settings service, on one port for the whole run; its request lines
# are kept for the figures.
settings_port=0
start_settings() { # extra options
  local before
  before=$(grep -c '^listening on' "$dir/puts.txt" 2>/dev/null || true)
  ( "$bin/settings-service" --port "$settings_port" --file "$dir/settings.txt" --webdav \
      --slow-ms "$slow_ms" "$@" \
      </dev/null >>"$dir/puts.txt" 2>>"$dir/logs/settings.log" & echo $! >"$dir/pids/settings" )
  local pid
  pid=$(pid_of settings)
  kes_wait_for 10000 sh -c "[ \$(grep -c '^listening on' '$dir/puts.txt') -gt ${before:-0} ]" ||
    { echo "soak: the settings service did not start" >&2; exit 1; }
  [ "$settings_port" != 0 ] || settings_port=$(sed -n 's/^listening on 127\.0\.0\.1://p' "$dir/puts.txt" | head -1)
  # Listening at this port now (a restart takes the same one).
  kes_wait_for 10000 bash -c "(exec 3<>/dev/tcp/127.0.0.1/$settings_port) 2>/dev/null" ||
    { echo "soak: the settings service $pid does not listen" >&2; exit 1; }
}
stop_settings() { stop settings; }

# The AT shell, also on one port for the whole run.
atshell_port=0
start_atshell() {
  local log="$dir/logs/atshell.$(now_us).log"
  spawn atshell "$log" "$bin/atshell-sim" --port "$atshell_port"
  ln -sf "$log" "$dir/logs/atshell.log"
  kes_wait_for 10000 grep -q listening "$log" || { echo "soak: the AT shell did not start" >&2; exit 1; }
  [ "$atshell_port" != 0 ] || atshell_port=$(sed -n 's/.*listening on 127\.0\.0\.1://p' "$log")
}

echo "soak: run folder $dir, programs from $bin"
start_bus
start_settings
export VORN_LOG=stderr VORN_RUN_DIR="$dir/run"
export KESCFG_SETTINGS_URL="http://127.0.0.1:$settings_port/setting/"
# No rules file: every client may read and write (a host's own file is not used).
export KESCFG_ACCESS_FILE="$dir/access.conf"
start_atshell
password=soak$$
cat >"$dir/maincfg.txt" <<SETTINGS
cfg.admin.remote_activation.at_commands.enabled int 1
cfg.admin.remote_activation.password string $password
cfg.admin.remote_activation.trusted_numbers.0 string +4917*
SETTINGS
# Every sender's messages taken, every user answered, no fallback password,
# whatever this shell's environment says.
unset FARCALL_SMS_SENDERS MAINCFG_ALLOWED_USERS FARCALL_FALLBACK_PASSWORD_FILE
export FARCALL_ATSHELL_PORT=$atshell_port FARCALL_SENDSMS="$bin/sendsms-sim"
export SENDSMS_LOG="$dir/sent-sms.log"
# farcall's collection, retry, quiet and reconnect times divided by 20 (a
# command's answer is collected for 1 s instead of 20 s).
export FARCALL_TIME_SCALE=20
: >"$SENDSMS_LOG"
supervise kescfg "$bin/kescfg"
supervise maincfg "$bin/maincfg-service" --file "$dir/maincfg.txt"
supervise farcall "$bin/farcall"
kes_wait_for 30000 owns_name "$kescfg_name" || { echo "soak: kescfg did not take its name" >&2; exit 1; }

# The memory of kescfg and of the bus daemon, once a second.
(
  while [ ! -e "$dir/stopping" ]; do
    for p in kescfg dbus; do
      rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$(pid_of $p)/status" 2>/dev/null || true)
      [ -z "$rss" ] || echo "$(now_us) $p $rss" >>"$dir/memory.txt"
    done
    sleep 1
  done
) &
echo $! >"$dir/pids/loop.memory"

for i in $(seq 0 $((clients - 1))); do
  supervise "client-$i" "$bin/kes-soak" client --id "$i" --names "$names" --pause-ms "$pause_ms" \
    --log "$dir/client-$i.log"
done

# True once every client has read its own last write back after time $1.
clients_back() {
  local i
  for i in $(seq 0 $((clients - 1))); do
    tail -n 400 "$dir/client-$i.log" 2>/dev/null |
      awk -v t="$1" '$1 == "R" && $2 >= t && $6 == "ok" { f = 1 } END { exit !f }' || return 1
  done
}
# After a fault ended at $2: wait for the clients (at most four minutes; a
# program that has not recovered by then has not recovered at all), then a
# calm spell.
settle() {
  kes_wait_for 240000 clients_back "$2" || ev "$1" failed clients did not read their writes again
  sleep 4
}
# An SMS command through farcall, answered within 30 s; the answer's text
# must hold $2.
sms_count() { grep -c '^to=' "$SENDSMS_LOG" || true; }
farcall_answers() { # fault, command, expected text
  local before t0
  before=$(sms_count)
  t0=$(now_us)
  "$bin/sms-deliver" --dir "$dir/sms" --from +491701234567 "ATCO 1 $password $2" >/dev/null 2>&1 ||
    { ev "$1" failed sms not delivered; return; }
  if kes_wait_for 30000 sh -c "[ \$(grep -c '^to=' '$SENDSMS_LOG') -gt $before ]" &&
     tail -n 4 "$SENDSMS_LOG" | grep -q -- "$3"; then
    ev "$1" ok farcall answered in "$(awk -v a="$t0" -v b="$(now_us)" 'BEGIN { printf "%.2f s", (b - a) / 1e6 }')"
  else
    ev "$1" failed farcall did not answer "$2"
  fi
}
name_back() { # fault, from
  if kes_wait_for 30000 owns_name "$kescfg_name"; then
    ev "$1" ok kescfg served again after "$(awk -v a="$2" -v b="$(now_us)" 'BEGIN { printf "%.2f s", (b - a) / 1e6 }')"
  else
    ev "$1" failed kescfg did not take its name again
  fi
}

# The running service made slow and fast again by its signals (no restart:
# a slow service is slow, not gone); each change is done once the service
# has logged it.
delay_is() { [ "$(grep '^answer delay ' "$dir/puts.txt" | tail -n 1)" = "answer delay $1 ms" ]; }
fault_settings_slow() {
  ev settings-slow begin
  kill -USR1 "$(pid_of settings)"
  kes_wait_for 10000 delay_is "$slow_ms" || ev settings-slow failed the service did not become slow
  sleep 5
  kill -USR2 "$(pid_of settings)"
  kes_wait_for 10000 delay_is 0 || ev settings-slow failed the service did not become fast again
  ev settings-slow end
  settle settings-slow "$(now_us)"
}
fault_settings_stop() {
  ev settings-stop begin
  stop_settings
  sleep 4
  start_settings
  ev settings-stop end
  settle settings-stop "$(now_us)"
}
fault_kescfg() { # fault, signal
  local t
  ev "$1" begin
  t=$(now_us)
  kill -"$2" "$(pid_of kescfg)"
  ev "$1" end
  # The old kescfg must have left the bus first (a stop drains its backlog).
  kes_wait_for 30000 gone "$(pid_of kescfg)" || ev "$1" failed kescfg did not end
  name_back "$1" "$t"
  settle "$1" "$t"
}
fault_bus() {
  local t cli cli_status=0 atshell_log connects
  # An operator tool at its prompt (its input held open), which must end
  # with status 1 when the bus goes.
  # script(1) gives it a terminal of its own; -e passes its status on. It
  # keeps no history in the home folder.
  mkfifo "$dir/cli.in"
  KESCFG_CLI_HISTORY= script -qefc "$bin/kescfg_cli" /dev/null <"$dir/cli.in" >>"$dir/logs/kescfg_cli.log" 2>&1 &
  cli=$!
  exec 7>"$dir/cli.in"
  kes_wait_for 10000 grep -q '!>>' "$dir/logs/kescfg_cli.log" || true
  kes_wait_for 10000 owns_name "$kescfg_name" || true
  atshell_log=$(readlink "$dir/logs/atshell.log")
  connects=$(grep -c '^connected' "$atshell_log" || true)
  ev bus-kill begin
  t=$(now_us)
  stop dbus
  start_bus
  ev bus-kill end
  if kes_wait_for 30000 gone "$cli"; then
    wait "$cli" || cli_status=$?
    if [ "$cli_status" = 1 ]; then ev bus-kill ok kescfg_cli ended with status 1
    else ev bus-kill failed kescfg_cli ended with status "$cli_status"; fi
  else
    kill -9 "$cli" 2>/dev/null || true
    ev bus-kill failed kescfg_cli lived on without its bus
  fi
  exec 7>&-
  rm -f "$dir/cli.in"
  name_back bus-kill "$t"
  # farcall is back once it has connected to the AT shell again, after its
  # filter for messages; it reads its settings from the main configuration
  # service at every message.
  kes_wait_for 30000 sh -c "[ \$(grep -c '^connected' '$atshell_log') -gt $connects ]" ||
    ev bus-kill failed farcall did not connect to the AT shell again
  kes_wait_for 30000 owns_name org.vorn.Cbus.Prefix._maincfg._ ||
    ev bus-kill failed the main configuration service did not take its name again
  farcall_answers bus-kill +CSQ '+CSQ: 21,99'
  settle bus-kill "$t"
}
fault_flood() {
  ev flood begin
  "$bin/kes-soak" flood --id 0 --names 64 --seconds "$flood_s" --log "$dir/flood-0.log" \
    </dev/null >>"$dir/logs/flood.log" 2>&1 &
  local pid=$!
  echo $pid >"$dir/pids/flood"
  # Each send waits at most CBUS_TIMEOUT_MS (25 s) for the bus.
  kes_wait_for $(( (flood_s + 60) * 1000 )) gone "$pid" ||
    { kill -9 $pid 2>/dev/null || true; ev flood failed the flooding client did not end; }
  wait $pid 2>/dev/null || true
  ev flood end
  settle flood "$(now_us)"
}
fault_atshell() {
  local log before
  log=$(readlink "$dir/logs/atshell.log")
  before=$(sms_count)
  "$bin/sms-deliver" --dir "$dir/sms" --from +491701234567 "ATCO 1 $password +SLOW=3000" \
    >/dev/null 2>&1 || true
  kes_wait_for 30000 grep -q 'command: AT+SLOW=3000' "$log" || ev atshell-drop failed no command reached the AT shell
  ev atshell-drop begin
  stop atshell
  start_atshell
  ev atshell-drop end
  farcall_answers atshell-drop +CGMI Simulator
  ev atshell-drop ok "$(( $(sms_count) - before )) of the 2 commands answered (the first one was in the AT shell when it was dropped)"
  settle atshell-drop "$(now_us)"
}

round() {
  local f
  for f in $faults; do
    case $f in
      settings-slow) fault_settings_slow ;;
      settings-stop) fault_settings_stop ;;
      kescfg-kill) fault_kescfg kescfg-kill KILL ;;
      kescfg-term) fault_kescfg kescfg-term TERM ;;
      bus-kill) fault_bus ;;
      flood) fault_flood ;;
      atshell-drop) fault_atshell ;;
    esac
  done
}

ev run started
sleep 5
start_s=$SECONDS
round
while [ $((SECONDS - start_s)) -lt $((minutes * 60)) ]; do round; done

# The clients end with one more write and read of each of their settings.
ev run ended
# No supervisor starts anything again from here on.
touch "$dir/stopping"
for i in $(seq 0 $((clients - 1))); do kill -TERM "$(pid_of "client-$i")" 2>/dev/null || true; done
clients_gone() {
  local i
  for i in $(seq 0 $((clients - 1))); do gone "$(pid_of "client-$i")" || return 1; done
}
# A client may be waiting for a reply (at most CBUS_TIMEOUT_MS, 25 s) before
# its last round.
kes_wait_for 90000 clients_gone || echo "soak: a client did not end" >&2
status=0
"$bin/kes-soak" report --dir "$dir" --settings "$dir/settings.txt" --wait-s 120 >"$dir/report.txt" ||
  status=$?
cat "$dir/report.txt"

[ -z "$plot" ] || draw_plots
# How the programs ended under their supervisors, the clients together.
echo "ends (program: status x times):"
awk '{ sub(/^client-[0-9]+$/, "clients", $2); n[$2 ": status " $6]++ }
     END { for (k in n) printf "  %s x%d\n", k, n[k] }' "$dir/logs/exits.txt" | sort

exit $status
