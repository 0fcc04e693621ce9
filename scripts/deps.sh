#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running the
# simulated device need, when any is missing. Runs as root on Debian.
set -euo pipefail

packages=(
  build-essential cmake pkg-config g++ clang libclang-rt-dev clang-format
  libsystemd-dev libcurl4-openssl-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  dbus-daemon dbus-bin util-linux procps systemd
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
