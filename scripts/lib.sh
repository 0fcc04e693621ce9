# Shell helpers shared by the scripts (run-device.sh, soak.sh, bench.sh) and
# the package consumer test. Sourced, never run; POSIX sh, so that sh and
# bash scripts alike can use it:
#   . "$root/scripts/lib.sh"
# It sets kes_root (the source tree: the folder above the calling script's,
# unless the caller has set it) and defines nothing but the kes_* names below.

: "${kes_root:=$(cd "$(dirname "$0")/.." && pwd)}"

# The bus name under which kescfg serves its prefix: it owns this name while
# it answers requests.
kes_provider=org.vorn.Cbus.Prefix._kes_config._

# kes_wait_for MS COMMAND...: runs COMMAND every 50 ms until it succeeds
# (status 0) or MS milliseconds have passed (status 1). COMMAND's own output
# is left as it is.
kes_wait_for() {
  kes_until=$(( $(date +%s%N) / 1000000 + $1 ))
  shift
  while :; do
    "$@" && return 0
    [ "$(( $(date +%s%N) / 1000000 ))" -lt "$kes_until" ] || return 1
    sleep 0.05
  done
}

# kes_has_text FILE TEXT: true when FILE holds TEXT (a grep pattern); false
# also while FILE does not exist yet.
kes_has_text() {
  grep -q -- "$2" "$1" 2>/dev/null
}

# kes_wait_text MS FILE TEXT: waits up to MS milliseconds until FILE holds
# TEXT; at the bound it says so on standard error and returns 1.
kes_wait_text() {
  kes_wait_for "$1" kes_has_text "$2" "$3" && return 0
  echo "timed out waiting for '$3' in $2" >&2
  return 1
}

# kes_owns_name ADDRESS [NAME]: true when NAME (default: kescfg's provider
# name) has an owner on the bus at ADDRESS.
kes_owns_name() {
  dbus-send --bus="$1" --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:${2:-$kes_provider}" 2>/dev/null |
    grep -q 'boolean true'
}

# kes_bus_start PIDFILE: starts a private dbus-daemon with the private bus
# configuration (devices/bus/vorn-bus-start: VORN_BUS_CONFIG names another),
# prints its address and writes its process id to PIDFILE. Status 1 when it
# did not start.
kes_bus_start() {
  "$kes_root/devices/bus/vorn-bus-start" "$1"
}

# kes_plot OUT.svg: draws the gnuplot commands on standard input into the
# SVG file OUT.svg, in the documents' one size and font. Without gnuplot it
# says so and draws nothing (status 0: the figures are printed all the same).
kes_plot() {
  if ! command -v gnuplot >/dev/null 2>&1; then
    echo "gnuplot is not installed (scripts/deps.sh installs it): no $1" >&2
    cat >/dev/null
    return 0
  fi
  { printf 'set terminal svg size 960,440 font "sans,12" background "white"\n'
    printf 'set output "%s"\n' "$1"
    # Labels are shown as written ('_' is no subscript).
    printf 'set termoption noenhanced\n'
    cat
  } | gnuplot || { echo "gnuplot could not draw $1" >&2; return 1; }
}
