#!/usr/bin/env bash
# Cross-builds everything for the device's processor (32-bit ARM hard-float)
# and runs the whole test suite under qemu-user. Installs what is missing
# first (scripts/deps-armhf.sh; root on Debian 12).
#   scripts/test-armhf.sh                 all tests
#   scripts/test-armhf.sh -R Layout32     extra arguments go to ctest
# KES_JOBS sets the parallelism (default: the number of cores).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps-armhf.sh"

dir="$root/build/armhf"
jobs=${KES_JOBS:-$(nproc)}

echo "=== armhf build"
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf-toolchain.cmake" >/dev/null
cmake --build "$dir" -j "$jobs"

built=$SECONDS

# ctest starts each test program through qemu-arm itself; the programs that
# a test starts (kescfg, settings-service, bootbank...) are armhf too and
# need the kernel's binfmt_misc entry. Without it, KES_EMULATOR tells the
# test support to put the emulator in front of the programs it starts; a
# program started through another one (a shell command line, setpriv) still
# needs the entry, so those few tests fail then.
probe="$dir/bin/layout32_unit_test"
if [ -x "$probe" ] && ! "$probe" --gtest_list_tests >/dev/null 2>&1; then
  echo "warning: armhf programs do not run directly here (no binfmt_misc entry);" \
       "tests fall back to KES_EMULATOR" >&2
  KES_EMULATOR="$(command -v qemu-arm) -L /"
  export KES_EMULATOR
fi

echo "=== armhf tests (under qemu-arm)"
status=0
ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 "$@" || status=$?
echo "armhf: set-up and build ${built} s, tests $((SECONDS - built)) s"
exit $status
