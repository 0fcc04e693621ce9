#!/usr/bin/env bash
# Builds the Debian packages of a build folder with CPack and checks them:
# the files each package holds and where (the daemons in /usr/sbin, the
# library in the multiarch folder), its control fields and maintainer
# scripts, the debug symbols packages against the binaries' build ids,
# hardening-check on every binary, lintian's verdict (any error and any
# hardening tag fails; warnings are shown), and, for packages of this
# machine's architecture, the programs package unpacked and run against a
# private bus: kescfg from the package serves a setting that kescfg_cli from
# the package reads, and its manual page opens.
#   scripts/check-packages.sh <build dir>
# With KES_PACKAGES_INSTALL=1 (a fresh machine of its own: this installs
# packages into the system) the packages of this architecture are also
# installed with apt-get: the users are made and the units enabled; kescfg
# and farcall from the packages run under the units' users; a removal stops
# and masks the units, a purge forgets them; then they are installed again
# and left installed, so that the tests that follow run beside them.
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
for f in sbin/kescfg bin/kescfg_cli sbin/farcall bin/bootbank bin/vorn-shell \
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
multiarch=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
has "$lib" "/usr/lib/$multiarch/libkesconfig.so.1"
for f in include/kesconfig/kes_config_client.h lib/$multiarch/libkesconfig.a \
    lib/$multiarch/libkesconfig.so lib/$multiarch/pkgconfig/kesconfig.pc \
    lib/$multiarch/cmake/KesConfig/KesConfigConfig.cmake; do
    has "$dev" "/usr/$f"
done
field "$device" Depends | grep -q 'libsystemd0' || fail "kescfg-device does not depend on libsystemd0"
field "$device" Depends | grep -q 'dbus' || fail "kescfg-device does not depend on dbus"
field "$dev" Depends | grep -q "libkesconfig1 (= $version)" || fail "libkesconfig-dev: Depends"
dpkg-deb --ctrl-tarfile "$lib" | tar -t | grep -qx './shlibs' || fail "libkesconfig1 has no shlibs file"
for s in postinst prerm postrm; do
    dpkg-deb --ctrl-tarfile "$device" | tar -t | grep -qx "./$s" || fail "kescfg-device has no $s"
done
ctrl() { dpkg-deb --ctrl-tarfile "$device" | tar -xO "./$1"; }
ctrl postinst | grep -q 'deb-systemd-helper enable' || fail "postinst enables no unit"
ctrl prerm | grep -q 'deb-systemd-invoke stop' || fail "prerm stops no unit"
ctrl postrm | grep -q 'deb-systemd-helper purge' || fail "postrm forgets no unit on purge"
for unit in kescfg farcall; do
    grep -qx "ExecStart=/usr/sbin/$unit" \
        <(dpkg-deb --fsys-tarfile "$device" | tar -xO "./usr/lib/systemd/system/$unit.service") ||
        fail "$unit.service does not start /usr/sbin/$unit"
done

# The binaries: hardened as dpkg-buildflags builds them, and their debug
# symbols in the -dbgsym packages under their build ids. (Control-flow
# protection is not asked: Debian 12's amd64 C start files carry no CET
# mark, so no program linked there has one.)
dpkg-deb -x "$device" "$work/bin-root"
dpkg-deb -x "$lib" "$work/bin-root"
elfs=()
while IFS= read -r f; do
    [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] && elfs+=("$f")
done < <(find "$work/bin-root" -type f | sort)
[ ${#elfs[@]} -ge 6 ] || fail "only ${#elfs[@]} binaries in kescfg-device and libkesconfig1"
if command -v hardening-check >/dev/null 2>&1; then
    for f in "${elfs[@]}"; do
        hardening-check --nocfprotection --quiet "$f" >"$work/hardening.log" 2>&1 ||
            { cat "$work/hardening.log" >&2; fail "hardening-check: ${f#"$work/bin-root"}"; }
    done
    echo "hardening-check: ${#elfs[@]} binaries pass"
else
    fail "hardening-check (devscripts) is not installed"
fi
for pair in "kescfg-device:$device" "libkesconfig${version%%.*}:$lib"; do
    name=${pair%%:*}
    ddeb="$work/out/${name}-dbgsym_${version}_${arch}.ddeb"
    [ -f "$ddeb" ] || fail "no debug symbols package ${name}-dbgsym"
    [ "$(field "$ddeb" Depends)" = "$name (= $version)" ] || fail "$(basename "$ddeb"): Depends"
    dpkg-deb -c "$ddeb" | awk '{print $6}' >"$work/ddeb.list"
    dpkg-deb -x "${pair#*:}" "$work/one"
    while IFS= read -r f; do
        [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
        id=$(readelf -n "$f" | sed -n 's/.*Build ID: *//p')
        [ -n "$id" ] || fail "${f#"$work/one"} has no build id"
        grep -qx "./usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" "$work/ddeb.list" ||
            fail "${name}-dbgsym lacks the symbols of ${f#"$work/one"}"
    done < <(find "$work/one" -type f)
    rm -rf "$work/one"
done
grep -q '^Type=dbus$' <(dpkg-deb --fsys-tarfile "$device" | tar -xO ./usr/lib/systemd/system/kescfg.service) ||
    fail "kescfg.service is not Type=dbus"

if command -v lintian >/dev/null 2>&1; then
    # Informational tags too: lintian's hardening tags are among them.
    lintian --info --tag-display-limit 0 "${debs[@]}" "$work"/out/*.ddeb >"$work/lintian.log" 2>&1 || true
    grep -E '^(E|W): ' "$work/lintian.log" || true
    ! grep -q '^E: ' "$work/lintian.log" || fail "lintian reports errors"
    ! grep -E '^[EWI]: [^ ]+: hardening-' "$work/lintian.log" || fail "lintian reports binaries without hardening"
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
    KESCFG_SETTINGS_URL="http://127.0.0.1:$port/setting/" "$work/root/usr/sbin/kescfg" \
        >"$work/kescfg.log" 2>&1 &
    pids+=($!)
    got=""
    for _ in $(seq 400); do
        got=$("$work/root/usr/bin/kescfg_cli" val kescfg.net.mode 2>/dev/null) && break
        sleep 0.025
    done
    [ "$got" = packaged ] || { cat "$work/kescfg.log" >&2; fail "packaged kescfg_cli read '$got'"; }
    "$work/root/usr/sbin/kescfg" --version | grep -qx "kescfg $version" || fail "kescfg --version"
    man -l "$work/root/usr/share/man/man8/kescfg.8.gz" 2>/dev/null | grep -q 'kescfg - ' ||
        fail "the kescfg manual page does not open"
    echo "unpacked and run: kescfg and kescfg_cli from the package answer"
fi

if [ "${KES_PACKAGES_INSTALL:-0}" = 1 ] && [ "$arch" = "$(dpkg --print-architecture)" ]; then
    [ "$(id -u)" = 0 ] || fail "KES_PACKAGES_INSTALL=1 needs root"
    install_all() {
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
            "$device" "$lib" "$dev" >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get install"; }
    }
    wants=/etc/systemd/system/multi-user.target.wants
    install_all
    for user in kescfg farcall; do
        getent passwd "$user" >/dev/null || fail "the installation made no user $user"
    done
    getent group kescfg-admin >/dev/null || fail "the installation made no group kescfg-admin"
    for unit in kescfg farcall; do
        [ -L "$wants/$unit.service" ] || fail "the installation did not enable $unit.service"
    done
    # (The listings are taken whole first: grep -q ending the pipe early would
    # fail it under pipefail.)
    listed=$(dpkg -L libkesconfig1)
    grep -qx "/usr/lib/$multiarch/libkesconfig.so.1" <<<"$listed" || fail "dpkg -L libkesconfig1"
    listed=$(ldconfig -p)
    grep -q "libkesconfig.so.1 .*/lib/$multiarch/libkesconfig.so.1$" <<<"$listed" || fail "ld.so does not know libkesconfig"

    # kescfg and farcall as installed, each under its unit's user, on a
    # private bus with the stand-ins of this build.
    run_as() { # <user> <program and arguments...>
        local user=$1
        shift
        setpriv --reuid="$user" --regid="$user" --init-groups -- "$@"
    }
    kill "$(cat "$work/bus.pid")" 2>/dev/null || true
    CBUS_ADDRESS=$("$root/devices/bus/vorn-bus-start" "$work/bus.pid") || fail "bus"
    export CBUS_ADDRESS
    mkdir -p "$work/run-kescfg" && chown kescfg: "$work/run-kescfg"
    chmod 755 "$work"
    VORN_RUN_DIR="$work/run-kescfg" KESCFG_SETTINGS_URL="http://127.0.0.1:$port/setting/" \
        run_as kescfg /usr/sbin/kescfg >"$work/kescfg-installed.log" 2>&1 &
    pids+=($!)
    printf 'cfg.admin.remote_activation.password string s3cret\n' >"$work/maincfg.txt"
    MAINCFG_ALLOWED_USERS=farcall "$build/bin/maincfg-service" "$work/maincfg.txt" >"$work/maincfg.log" 2>&1 &
    pids+=($!)
    FARCALL_ATSHELL_PORT=1 FARCALL_SENDSMS=/bin/true run_as farcall /usr/sbin/farcall \
        >"$work/farcall-installed.log" 2>&1 &
    pids+=($!)
    owner_uid() { # <bus name>: the uid of its owner as the bus daemon tells it
        dbus-send --bus="$CBUS_ADDRESS" --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.GetConnectionUnixUser "string:$1" 2>/dev/null | sed -n 's/.*uint32 //p'
    }
    for pair in "kescfg:org.vorn.Cbus.Prefix._kes_config._" "farcall:org.vorn.Cbus.Conn._farcall"; do
        user=${pair%%:*}
        got=""
        for _ in $(seq 400); do
            got=$(owner_uid "${pair#*:}") && [ -n "$got" ] && break
            sleep 0.025
        done
        [ "$got" = "$(id -u "$user")" ] ||
            { cat "$work/$user-installed.log" >&2; fail "installed $user is not on the bus as user $user"; }
    done
    got=$(/usr/bin/kescfg_cli val kescfg.net.mode 2>&1) || true
    [ "$got" = packaged ] || { cat "$work/kescfg-installed.log" >&2; fail "installed kescfg_cli read '$got'"; }
    echo "installed and run: kescfg and farcall answer on the bus as their units' users"

    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    pids=()
    dpkg -r kescfg-device >"$work/remove.log" 2>&1 || { cat "$work/remove.log" >&2; fail "dpkg -r"; }
    for unit in kescfg farcall; do
        [ "$(readlink "/etc/systemd/system/$unit.service")" = /dev/null ] ||
            fail "the removal did not mask $unit.service"
    done
    [ -f /etc/kescfg/access.conf ] || fail "the removal took the configuration file"
    dpkg --purge kescfg-device >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "dpkg --purge"; }
    for unit in kescfg farcall; do
        [ ! -e "/etc/systemd/system/$unit.service" ] && [ ! -e "$wants/$unit.service" ] ||
            fail "the purge left $unit.service masked or enabled"
    done
    [ ! -e /etc/kescfg/access.conf ] || fail "the purge left /etc/kescfg/access.conf"
    install_all
    echo "removed, purged and installed again: the packages stay installed"
fi
echo "check-packages: ok ($arch)"
