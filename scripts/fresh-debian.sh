#!/usr/bin/env bash
# Runs stages of the test command each alone, from a fresh clone, in a fresh
# minimal Debian 12 made with debootstrap: what a new machine or a CI runner
# starts from. Every stage must install what it needs itself.
#   scripts/fresh-debian.sh normal                  one stage
#   scripts/fresh-debian.sh format normal packages  each in its own chroot
#   KES_FRESH_DIR=/var/tmp/fresh KES_JOBS=4 scripts/fresh-debian.sh armhf
#   KES_PACKAGES_INSTALL=1 scripts/fresh-debian.sh packages+normal
#       stages joined by + run one after the other in one chroot: here the
#       packages are installed into it (scripts/check-packages.sh), then
#       the normal tests run beside them
# The base system (debootstrap --variant=minbase bookworm) is made once in
# $KES_FRESH_DIR/base (default build/fresh/base) and copied for each stage;
# the clone is of this repository's HEAD, so only committed work is tried.
# The mirror is the first Debian one of apt's configured sources
# (KES_FRESH_MIRROR sets another). /proc, /sys, /dev and /dev/pts are
# mounted into the chroot (loop devices, pseudo-terminals, binfmt_misc for
# the emulated ARM tests) and unmounted at the end. A stage's output goes to
# $KES_FRESH_DIR/<stage>.log; its chroot is removed afterwards unless
# KES_FRESH_KEEP=1. Ends with status 1 when any stage failed. Root only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -gt 0 ] || { sed -n '2,21s/^# \{0,1\}//p' "$0"; exit 2; }
[ "$(id -u)" = 0 ] || { echo "fresh-debian: needs root (debootstrap, chroot, mounts)" >&2; exit 2; }
command -v git >/dev/null || { echo "fresh-debian: git is needed for the fresh clone" >&2; exit 2; }

fresh=${KES_FRESH_DIR:-$root/build/fresh}
jobs=${KES_JOBS:-4}
mkdir -p "$fresh"
fresh=$(cd "$fresh" && pwd)

mirror=${KES_FRESH_MIRROR:-}
if [ -z "$mirror" ]; then
  mirror=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
    sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*\/debian\)\/\{0,1\}$/\1/p' | head -n1)
fi
if [ -z "$mirror" ]; then
  mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    sed -n 's/^deb[[:space:]]\{1,\}\(\[[^]]*\][[:space:]]*\)\{0,1\}\([^[:space:]]*\/debian\)\/\{0,1\}[[:space:]].*/\2/p' |
    head -n1)
fi
mirror=${mirror:-http://deb.debian.org/debian}

base="$fresh/base"
if [ ! -x "$base/usr/bin/apt-get" ]; then
  command -v debootstrap >/dev/null || {
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
  }
  echo "debootstrap bookworm from $mirror into $base"
  rm -rf --one-file-system "$base"
  debootstrap --variant=minbase bookworm "$base" "$mirror" >"$fresh/debootstrap.log" 2>&1 ||
    { tail -n 20 "$fresh/debootstrap.log" >&2; exit 1; }
fi

mounted=()
unmount_all() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount -R "${mounted[i]}" 2>/dev/null || umount -R -l "${mounted[i]}" 2>/dev/null || true
  done
  mounted=()
}
trap unmount_all EXIT
mount_into() { # <chroot> <what> <where> [mount options...]
  local target="$1$3"
  mkdir -p "$target"
  mount "${@:4}" "$2" "$target"
  mounted+=("$target")
  # Nothing mounted below it may reach the machine's own tree.
  mount --make-rslave "$target"
}

status=0
for stage in "$@"; do
  dir="$fresh/$stage"
  log="$fresh/$stage.log"
  if [ -d "$dir" ]; then
    # An earlier run's chroot: nothing may still be mounted in it.
    if grep -q " $dir/" /proc/mounts; then
      echo "fresh-debian: something is still mounted below $dir" >&2
      exit 1
    fi
    rm -rf --one-file-system "$dir"
  fi
  cp -a "$base" "$dir"
  cp /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
  git clone -q "$root" "$dir/src"
  mount_into "$dir" proc /proc -t proc
  # /sys with the cgroup file systems below it: sd-bus finds a peer's unit
  # and session there (busctl's process columns).
  mount_into "$dir" /sys /sys --rbind
  mount_into "$dir" /dev /dev --bind
  mount_into "$dir" /dev/pts /dev/pts --bind
  echo "=== fresh Debian 12: KES_BUILDS=\"${stage//+/ }\" (log: $log)"
  start=$SECONDS
  if chroot "$dir" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 TERM=dumb KES_BUILDS="${stage//+/ }" KES_JOBS="$jobs" \
    KES_PACKAGES_INSTALL="${KES_PACKAGES_INSTALL:-0}" \
    /bin/bash /src/scripts/test.sh >"$log" 2>&1; then
    echo "stage $stage: passed in $((SECONDS - start)) s"
  else
    echo "stage $stage: FAILED after $((SECONDS - start)) s; the end of its log:" >&2
    tail -n 30 "$log" >&2
    status=1
  fi
  unmount_all
  [ "${KES_FRESH_KEEP:-0}" = 1 ] || rm -rf --one-file-system "$dir"
done
exit $status
