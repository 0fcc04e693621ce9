#!/bin/sh
# Lets systemd check the installed units (systemd-analyze verify) and apply
# the system users file to a private root (systemd-sysusers --root). Runs
# without a running systemd, so it works in a container. Exit status 77 when
# systemd-analyze is missing.
#   verify-units.sh <build dir> <source dir>
set -eu
build=$1
command -v systemd-analyze >/dev/null 2>&1 || { echo "no systemd-analyze: skipped"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kes-verify-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

prefix="$work/prefix"
cmake --install "$build" --component deploy --prefix "$prefix" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "install into $prefix"; }

# verify insists that each ExecStart program exists and is executable. The
# deploy component holds no programs, so the built one is placed at the path
# the unit names, or a stand-in script when it has not been built.
units=""
for unit in kescfg farcall; do
    f="$prefix/lib/systemd/system/$unit.service"
    units="$units $f"
    program=$(sed -n 's/^ExecStart=//p' "$f")
    mkdir -p "$(dirname "$program")"
    if [ -x "$build/bin/$unit" ]; then
        cp "$build/bin/$unit" "$program"
    else
        printf '#!/bin/sh\nexit 0\n' >"$program"
        chmod 755 "$program"
    fi
done

# Any complaint counts, warnings about unknown keys included: verify returns 0
# for those.
# shellcheck disable=SC2086
if ! systemd-analyze verify --man=no --generators=no $units >"$work/verify.log" 2>&1 ||
    [ -s "$work/verify.log" ]; then
    cat "$work/verify.log" >&2
    fail "systemd-analyze verify"
fi

if command -v systemd-sysusers >/dev/null 2>&1; then
    mkdir -p "$work/root/etc"
    systemd-sysusers --root="$work/root" "$prefix/lib/sysusers.d/kes.conf" \
        >"$work/sysusers.log" 2>&1 || { cat "$work/sysusers.log" >&2; fail "systemd-sysusers"; }
    for user in kescfg farcall; do
        grep -q "^$user:x:[0-9]*:[0-9]*:.*:[^:]*nologin$" "$work/root/etc/passwd" ||
            fail "systemd-sysusers made no login-less user $user"
    done
fi
echo "ok"
