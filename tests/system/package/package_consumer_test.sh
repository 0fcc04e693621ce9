#!/bin/sh
# Installs the whole build into a private staging folder and builds a small
# consumer program against it the two ways another project would: with
# pkg-config (the shared library) and with find_package(KesConfig) (the
# static library). Checks that the shared library exports only its
# documented symbols, then runs both consumers against kescfg, the settings
# web service stand-in and a private bus.
#   package_consumer_test.sh <build dir> <source dir> <C compiler> [<toolchain file>
#                            [<compiler and linker flags the build's own need>]]
set -eu
build=$1
src=$2
cc=$3
toolchain=${4:-}
flags=${5:-}
here=$src/tests/system/package
work=$(mktemp -d "${TMPDIR:-/tmp}/kes-consumer-XXXXXX")
pids=""
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null || true; done
    [ -f "$work/bus.pid" ] && kill "$(cat "$work/bus.pid")" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    for f in "$work"/*.log; do [ -f "$f" ] && { echo "--- $f"; cat "$f"; } >&2; done
    exit 1
}
kes_root=$src
. "$src/scripts/lib.sh"

stage="$work/usr"
cmake --install "$build" --prefix "$stage" >"$work/install.log" 2>&1 || fail "install"
pc=$(find "$stage" -name kesconfig.pc | head -n 1)
[ -n "$pc" ] || fail "no kesconfig.pc installed"
libdir=$(dirname "$(dirname "$pc")")
[ -f "$stage/include/kesconfig/kes_config_client.h" ] || fail "headers not installed"
[ -f "$libdir/libkesconfig.a" ] || fail "static library not installed"

# Only the documented functions are exported, each at its version node
# (KESCONFIG_1, or a later one for what was added since).
soname=$(readelf -dW "$libdir/libkesconfig.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libkesconfig.so.1 ] || fail "SONAME is '$soname'"
readelf --dyn-syms -W "$libdir/libkesconfig.so" |
    awk '$7 != "UND" && $7 != "ABS" && $5 == "GLOBAL" && ($4 == "FUNC" || $4 == "OBJECT") { print $8 }' \
        >"$work/exports.txt"
[ -s "$work/exports.txt" ] || fail "no exported symbols"
if grep -v -E '^(kes_config_|cbus_|fdloop_)[a-z_0-9]*@@KESCONFIG_1(\.[0-9]+)?$' "$work/exports.txt" \
        >"$work/stray.txt"; then
    fail "exported beyond the documented functions: $(tr '\n' ' ' <"$work/stray.txt")"
fi
grep -q '^kes_config_read_string@@KESCONFIG_1$' "$work/exports.txt" || fail "kes_config_read_string not exported"
grep -q '^kes_config_access@@KESCONFIG_1.1$' "$work/exports.txt" || fail "kes_config_access not at KESCONFIG_1.1"

# 1. pkg-config, the shared library.
PKG_CONFIG_PATH="$libdir/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
export PKG_CONFIG_PATH
[ "$(pkg-config --modversion kesconfig)" = "$(sed -n 's/^Version: //p' "$pc")" ] || fail "pkg-config"
# shellcheck disable=SC2046
# shellcheck disable=SC2086
"$cc" $flags -Wall -Wextra -Werror -o "$work/consumer-pkgconfig" "$here/consumer/consumer.c" \
    $(pkg-config --cflags --libs kesconfig) -Wl,-rpath,"$libdir" >"$work/cc.log" 2>&1 ||
    fail "consumer with pkg-config"

# 2. find_package(KesConfig), the static library.
set -- -DCMAKE_PREFIX_PATH="$stage" -DKES_LINK=static -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags"
[ -n "$toolchain" ] && set -- "$@" -DCMAKE_TOOLCHAIN_FILE="$toolchain"
cmake -S "$here/consumer" -B "$work/cmake-build" "$@" >"$work/cmake.log" 2>&1 ||
    fail "consumer with find_package: configure"
cmake --build "$work/cmake-build" >>"$work/cmake.log" 2>&1 || fail "consumer with find_package: build"
readelf -dW "$work/cmake-build/consumer" | grep -q libkesconfig && fail "static consumer needs libkesconfig.so"

# The device: a private bus, the settings stand-in and kescfg.
emu=${KES_EMULATOR:-}
CBUS_ADDRESS=$(kes_bus_start "$work/bus.pid") || fail "bus"
export CBUS_ADDRESS
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'net/mode=off\n' >"$work/settings.txt"
$emu "$build/bin/settings-service" --port "$port" --file "$work/settings.txt" >"$work/settings.log" 2>&1 &
pids="$pids $!"
kes_wait_text 10000 "$work/settings.log" listening || fail "settings service"
# No access rules: a rules file of the private folder that is never made.
KESCFG_SETTINGS_URL="http://127.0.0.1:$port/setting/" VORN_LOG=stderr VORN_RUN_DIR="$work" \
    KESCFG_ACCESS_FILE="$work/no-access-rules.conf" $emu "$stage/sbin/kescfg" >"$work/kescfg.log" 2>&1 &
pids="$pids $!"
kes_wait_for 10000 kes_owns_name "$CBUS_ADDRESS" || fail "kescfg does not serve"

# The first consumer finds the stored value and writes "on"; the second
# finds the first one's write.
before=off
for consumer in "$work/consumer-pkgconfig" "$work/cmake-build/consumer"; do
    out=$(VORN_LOG=stderr $emu "$consumer" 2>"$work/consumer.log") || fail "$consumer failed"
    [ "$out" = "before=$before
after=on" ] || fail "$consumer printed '$out'"
    before=on
done
echo "ok"
