#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running the
# simulated device need, when any is missing. Runs as root on Debian.
#   scripts/deps.sh          everything the test command needs
#   scripts/deps.sh device   only what building and running the simulated
#                            device needs (scripts/run-device.sh)
set -euo pipefail

# Building the programs and stand-ins, and running the device.
device=(
  build-essential cmake pkg-config g++
  libsystemd-dev libcurl4-openssl-dev libcpp-httplib-dev libexpat1-dev
  dbus-daemon dbus-bin util-linux procps
)
packages=(
  "${device[@]}"
  git clang libclang-rt-dev clang-format scdoc lintian devscripts man-db
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  systemd dbus python3 strace gnuplot-nox
  nginx libnginx-mod-http-dav-ext lighttpd lighttpd-mod-webdav
)
if [ "${1:-}" = device ]; then
  packages=("${device[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# The web servers are peers that the tests start themselves on private ports;
# they must not come up as the machine's services on port 80.
servers=()
for p in "${missing[@]}"; do
  case "$p" in nginx | lighttpd) servers+=("$p") ;; esac
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  policy=""
  if [ ${#servers[@]} -gt 0 ] && [ ! -e /usr/sbin/policy-rc.d ]; then
    policy=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' > "$policy"
    chmod 755 "$policy"
  fi
  apt-get install -y -qq --no-install-recommends "${missing[@]}" || { [ -z "$policy" ] || rm -f "$policy"; exit 1; }
  [ -z "$policy" ] || rm -f "$policy"
  if [ ${#servers[@]} -gt 0 ] && [ -d /run/systemd/system ]; then
    systemctl disable --now "${servers[@]}" >/dev/null 2>&1 || true
  fi
fi

# busybox's telnetd is a real Telnet server for the farcall tests. The
# busybox-static package conflicts with busybox, which the machine may need,
# so its program is unpacked into a folder of its own instead of installed;
# the build looks for it there (tests/system/farcall/CMakeLists.txt).
busybox_dir=/opt/busybox-static
if [ "${1:-}" != device ] && [ ! -x "$busybox_dir/bin/busybox" ]; then
  echo "unpacking busybox-static into $busybox_dir"
  tmp=$(mktemp -d)
  fetch() { (cd "$tmp" && apt-get download -qq -o APT::Sandbox::User=root busybox-static); }
  fetch || { apt-get update -qq && fetch; } || { rm -rf "$tmp"; exit 1; }
  dpkg -x "$tmp"/busybox-static_*.deb "$busybox_dir" || { rm -rf "$tmp"; exit 1; }
  rm -rf "$tmp"
fi
