#!/usr/bin/env bash
# Builds the Debian packages of a build folder with CPack and checks them:
# the files each package holds, its control fields, lintian's verdict (any
# error fails; warnings are shown), and, for packages of this machine's
# architecture, the programs package unpacked and run against a private bus:
# kescfg from the package serves a setting that kescfg_cli from the package
# reads, and its manual page opens.
#   scripts/check-packages.sh <build dir>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kes-packages-XXXXXX")
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    [ -f "$work/bus.pid" ] && kill "$(cat "$work/bus.pid")" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "check-packages: FAIL: $*" >&2
    exit 1
}

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log" >&2; fail "cpack"; }
debs=("$work"/out/*.deb)
arch=$(dpkg-deb -f "${debs[0]}" Architecture)
echo "packages ($arch):"
for d in "${debs[@]}"; do echo "  $(basename "$d")"; done

# has <package file> <path>: the package holds the file.
has() { dpkg-deb -c "$1" | awk '{print $6}' | grep -qx "./${2#/}" || fail "$(basename "$1") lacks $2"; }
field() { dpkg-deb -f "$1" "$2"; }

device="$work/out/kescfg-device_${version}_${arch}.deb"
lib="$work/out/libkesconfig1_${version}_${arch}.deb"
dev="$work/out/libkesconfig-dev_${version}_${arch}.deb"
for d in "$device" "$lib" "$dev"; do
    [ -f "$d" ] || fail "$(basename "$d") not built"
    [ "$(field "$d" Version)" = "$version" ] || fail "$(basename "$d"): Version"
    [ -n "$(field "$d" Maintainer)" ] || fail "$(basename "$d"): no Maintainer"
    [ -n "$(field "$d" Description)" ] || fail "$(basename "$d"): no Description"
    has "$d" "/usr/share/doc/$(field "$d" Package)/copyright"
done
for f in bin/kescfg bin/kescfg_cli bin/farcall bin/bootbank bin/vorn-shell \
    lib/systemd/system/kescfg.service lib/systemd/system/farcall.service \
    lib/sysusers.d/kes.conf share/dbus-1/system.d/vorn-cbus.conf \
    share/man/man8/kescfg.8.gz share/man/man8/farcall.8.gz share/man/man8/bootbank.8.gz \
    share/man/man1/kescfg_cli.1.gz share/man/man1/vorn-shell.1.gz \
    share/bash-completion/completions/kescfg_cli share/bash-completion/completions/bootbank \
    share/bash-completion/completions/vorn-shell share/doc/kescfg-device/operator-guide.md; do
    has "$device" "/usr/$f"
done
has "$device" /etc/kescfg/access.conf
[ "$(dpkg-deb --ctrl-tarfile "$device" | tar -xO ./conffiles)" = /etc/kescfg/access.conf ] ||
    fail "kescfg-device does not keep /etc/kescfg/access.conf as a conffile"
grep -Eq '^g[[:space:]]+kescfg-admin[[:space:]]' \
    <(dpkg-deb --fsys-tarfile "$device" | tar -xO ./usr/lib/sysusers.d/kes.conf) ||
    fail "the system users file makes no group kescfg-admin, which the access rules name"
has "$lib" /usr/lib/libkesconfig.so.1
for f in include/kesconfig/kes_config_client.h lib/libkesconfig.a lib/libkesconfig.so \
    lib/pkgconfig/kesconfig.pc lib/cmake/KesConfig/KesConfigConfig.cmake; do
    has "$dev" "/usr/$f"
done
field "$device" Depends | grep -q 'libsystemd0' || fail "kescfg-device does not depend on libsystemd0"
field "$device" Depends | grep -q 'dbus' || fail "kescfg-device does not depend on dbus"
field "$dev" Depends | grep -q "libkesconfig1 (= $version)" || fail "libkesconfig-dev: Depends"
dpkg-deb --ctrl-tarfile "$lib" | tar -t | grep -qx './shlibs' || fail "libkesconfig1 has no shlibs file"
dpkg-deb --ctrl-tarfile "$device" | tar -t | grep -qx './postinst' || fail "kescfg-device has no postinst"
grep -q '^Type=dbus$' <(dpkg-deb --fsys-tarfile "$device" | tar -xO ./usr/lib/systemd/system/kescfg.service) ||
    fail "kescfg.service is not Type=dbus"

if command -v lintian >/dev/null 2>&1; then
    lintian --tag-display-limit 0 "${debs[@]}" >"$work/lintian.log" 2>&1 || true
    grep -v '^running with root' "$work/lintian.log" || true
    ! grep -q '^E: ' "$work/lintian.log" || fail "lintian reports errors"
else
    echo "lintian is not installed: its check is left out"
fi

if [ "$arch" = "$(dpkg --print-architecture)" ]; then
    # The programs as packaged, against the stand-ins of this build.
    dpkg-deb -x "$device" "$work/root"
    dpkg-deb -x "$lib" "$work/root"
    CBUS_ADDRESS=$("$root/devices/bus/vorn-bus-start" "$work/bus.pid") || fail "bus"
    export CBUS_ADDRESS VORN_LOG=stderr VORN_RUN_DIR="$work" KESCFG_ACCESS_FILE="$work/no-access-rules.conf"
    printf 'net/mode=packaged\n' >"$work/settings.txt"
    "$build/bin/settings-service" --port 0 --file "$work/settings.txt" >"$work/settings.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 400); do grep -q listening "$work/settings.log" && break; sleep 0.025; done
    port=$(sed -n 's/.*listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$work/settings.log")
    [ -n "$port" ] || fail "settings-service did not start"
    KESCFG_SETTINGS_URL="http://127.0.0.1:$port/setting/" "$work/root/usr/bin/kescfg" \
        >"$work/kescfg.log" 2>&1 &
    pids+=($!)
    got=""
    for _ in $(seq 400); do
        got=$("$work/root/usr/bin/kescfg_cli" val kescfg.net.mode 2>/dev/null) && break
        sleep 0.025
    done
    [ "$got" = packaged ] || { cat "$work/kescfg.log" >&2; fail "packaged kescfg_cli read '$got'"; }
    "$work/root/usr/bin/kescfg" --version | grep -qx "kescfg $version" || fail "kescfg --version"
    man -l "$work/root/usr/share/man/man8/kescfg.8.gz" 2>/dev/null | grep -q 'kescfg - ' ||
        fail "the kescfg manual page does not open"
    echo "unpacked and run: kescfg and kescfg_cli from the package answer"
fi
echo "check-packages: ok ($arch)"
