#!/bin/sh
# Installs the deploy component into private staging folders, once with a
# prefix and once the way a package is staged (DESTDIR), and checks that the
# units, the system users file, the bus policy and the guide land where the
# system looks for them, with the programs' paths filled in; then the whole
# install, which adds the programs.
#   install-staging.sh <build dir> <source dir>
set -eu
build=$1
src=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/kes-deploy-XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

check_tree() { # <root of the installed files> <prefix the units must name>
    root=$1
    prefix=$2
    for unit in kescfg farcall; do
        f="$root/lib/systemd/system/$unit.service"
        [ -f "$f" ] || fail "$f not installed"
        grep -q '@' "$f" && fail "$f holds an unfilled placeholder"
        exec_line=$(grep '^ExecStart=' "$f")
        case "$exec_line" in
        "ExecStart=$prefix/sbin/$unit") ;;
        *) fail "$f: '$exec_line' does not name $unit below $prefix" ;;
        esac
        grep -qx "User=$unit" "$f" || fail "$f does not run as user $unit"
    done
    f="$root/lib/sysusers.d/kes.conf"
    [ -f "$f" ] || fail "$f not installed"
    for user in kescfg farcall; do
        grep -Eq "^u[[:space:]]+$user[[:space:]]" "$f" || fail "$f lacks user $user"
    done
    cmp -s "$src/devices/bus/vorn-cbus.conf" "$root/share/dbus-1/system.d/vorn-cbus.conf" ||
        fail "bus policy not installed into $root/share/dbus-1/system.d"
    ls "$root"/share/doc/*/operator-guide.md >/dev/null 2>&1 || fail "operator guide not installed"
}

check_etc() { # <configuration folder the install must have used>
    cmp -s "$src/deploy/access.conf" "$1/kescfg/access.conf" ||
        fail "access rules not installed into $1/kescfg"
}

prefix="$work/prefix"
cmake --install "$build" --component deploy --prefix "$prefix" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "install into $prefix"; }
check_tree "$prefix" "$prefix"
check_etc "$prefix/etc"

DESTDIR="$work/dest" cmake --install "$build" --component deploy --prefix /usr \
    >"$work/install-destdir.log" 2>&1 ||
    { cat "$work/install-destdir.log" >&2; fail "install with DESTDIR"; }
check_tree "$work/dest/usr" "/usr"
check_etc "$work/dest/etc"

# The whole install: the programs beside the deploy files.
all="$work/all"
cmake --install "$build" --prefix "$all" >"$work/install-all.log" 2>&1 ||
    { cat "$work/install-all.log" >&2; fail "install into $all"; }
check_tree "$all" "$all"
# The daemons in sbin, the tools in bin, as Debian keeps them.
for prog in sbin/kescfg bin/kescfg_cli sbin/farcall bin/bootbank bin/vorn-shell; do
    [ -x "$all/$prog" ] || fail "$prog not installed into $all"
done
echo "ok"
