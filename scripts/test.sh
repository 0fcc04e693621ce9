#!/usr/bin/env bash
# The test command: installs what is missing, checks that every C/C++ file is
# in the .clang-format style, builds, and runs every test, first in a normal
# build followed by a soak run on its programs (scripts/soak.sh: clients
# through kescfg while faults are injected, about 80 s), then under
# AddressSanitizer + UBSan, then the cross build for the device's 32-bit ARM
# processor under qemu-user, and last every fuzz target for a bounded time.
#   scripts/test.sh                     every stage
#   KES_BUILDS=normal scripts/test.sh   only the normal build
#   KES_BUILDS="normal asan"            stages: format normal soak asan armhf packages fuzz
#   KES_JOBS=6                          parallel jobs (default: the number of cores)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"

jobs=${KES_JOBS:-$(nproc)}
builds=${KES_BUILDS:-"format normal soak asan armhf packages fuzz"}
for b in $builds; do
  dir="$root/build/$b"
  case $b in
    format) echo "=== format"; bash "$root/scripts/check-format.sh"; continue ;;
    packages)
      # The .deb sets of the host build and of the cross build, each built
      # first where its stage did not run.
      echo "=== packages"
      "$root/scripts/deps-armhf.sh"
      [ -f "$root/build/normal/CMakeCache.txt" ] ||
        cmake -S "$root" -B "$root/build/normal" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
      cmake --build "$root/build/normal" -j "$jobs"
      [ -f "$root/build/armhf/CMakeCache.txt" ] ||
        cmake -S "$root" -B "$root/build/armhf" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
          -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf-toolchain.cmake" >/dev/null
      cmake --build "$root/build/armhf" -j "$jobs"
      bash "$root/scripts/check-packages.sh" "$root/build/normal"
      bash "$root/scripts/check-packages.sh" "$root/build/armhf"
      continue ;;
    soak)
      # The programs of the normal build, built first where its stage did not run.
      echo "=== soak"
      [ -f "$root/build/normal/CMakeCache.txt" ] ||
        cmake -S "$root" -B "$root/build/normal" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
      cmake --build "$root/build/normal" -j "$jobs"
      bash "$root/scripts/soak.sh" --bin "$root/build/normal/bin"
      continue ;;
    armhf) bash "$root/scripts/test-armhf.sh"; continue ;;
    fuzz) bash "$root/scripts/fuzz.sh"; continue ;;
    normal) flags=(-DKES_SANITIZE=OFF) ;;
    asan)   flags=(-DKES_SANITIZE=ON) ;;
    *) echo "unknown build $b" >&2; exit 2 ;;
  esac
  echo "=== $b build"
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $b tests"
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
done
