#!/usr/bin/env bash
# Installs what the armhf cross build and its emulated test run need, when
# any of it is missing: the arm-linux-gnueabihf cross compilers, the armhf
# -dev packages through multiarch, qemu-user, and a binfmt_misc entry so that
# armhf programs started by the tests run under qemu as well. Idempotent;
# runs as root on Debian 12.
set -euo pipefail

arch=armhf

# Host tools (the host build's own packages: dbus-daemon is started natively
# by the tests of both builds).
host_packages=(
  cmake make pkg-config
  g++-arm-linux-gnueabihf gcc-arm-linux-gnueabihf
  qemu-user
  dbus-daemon dbus-bin util-linux procps
)
# Target libraries. libcpp-httplib-dev:armhf brings libssl-dev, zlib1g-dev
# and libbrotli-dev for armhf with it. Multiarch packages of one source must
# have the same version for every architecture, so apt may upgrade the
# host's own copies (libc6 among them) to the mirror's version on the way.
target_packages=(
  libc6:armhf libstdc++6:armhf
  libcurl4-openssl-dev:armhf libsystemd-dev:armhf
  libgtest-dev:armhf libgmock-dev:armhf
  libcpp-httplib-dev:armhf
  libexpat1-dev:armhf
)

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

export DEBIAN_FRONTEND=noninteractive
updated=no
if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  echo "adding the $arch architecture"
  dpkg --add-architecture "$arch"
  apt-get update -qq
  updated=yes
fi

missing=()
for p in "${host_packages[@]}" "${target_packages[@]}"; do
  installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  [ "$updated" = yes ] || apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# binfmt_misc: the kernel hands ARM ELF programs to qemu-arm, so a test's
# child programs (the armhf builds of kescfg, settings-service, bootbank...)
# run when the test execs them. The guest's loader and libraries come from
# the multiarch libc6:armhf above. Where the kernel refuses (no binfmt_misc,
# no permission to mount it), scripts/test-armhf.sh says so and falls back
# to KES_EMULATOR.
binfmt=/proc/sys/fs/binfmt_misc
arm_magic='7f454c4601010100000000000000000002002800'
arm_registered() {
  local f
  for f in "$binfmt"/*; do
    case ${f##*/} in register | status) continue ;; esac
    [ -f "$f" ] || continue
    grep -qx enabled "$f" && grep -q "^magic $arm_magic" "$f" && return 0
  done
  return 1
}
if [ -d "$binfmt" ] && [ ! -e "$binfmt/register" ]; then
  mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null || true
fi
if [ -w "$binfmt/register" ] && ! arm_registered; then
  # An entry of ours from an earlier run that was switched off: on again.
  if [ -f "$binfmt/qemu-arm" ]; then
    echo 1 > "$binfmt/qemu-arm" 2>/dev/null || true
  fi
fi
if [ -w "$binfmt/register" ] && ! arm_registered; then
  qemu=$(command -v qemu-arm)
  # The magic and mask of an ARM ELF executable (32-bit, little-endian,
  # e_machine 40); F opens the interpreter now, so it also works for
  # programs started inside other mount namespaces.
  printf '%s' ":qemu-arm:M::\\x7fELF\\x01\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\x28\\x00:\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff\\xff:$qemu:F" \
    > "$binfmt/register" 2>/dev/null \
    && echo "registered $qemu for ARM programs in binfmt_misc" \
    || echo "binfmt_misc: could not register qemu-arm" >&2
fi
exit 0
