#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (AddressSanitizer and
# UBSan on every library) and runs each from its seed corpus for a bounded
# time, several at once. Fails when any target reports a crash, a leak, a
# time-out, a sanitizer finding or a failed check.
#
#   scripts/fuzz.sh                    every target, 30 s each
#   KES_FUZZ_SECONDS=60 scripts/fuzz.sh
#   scripts/fuzz.sh fuzz_sms fuzz_cli  only these targets
#
# Settings:
#   KES_FUZZ_SECONDS  run time of each target (default 30)
#   KES_FUZZ_JOBS     targets run at once (default: the number of cores)
#   KES_FUZZ_BUILD    build folder (default build/fuzz)
#   KES_FUZZ_OUT      scratch folder for the grown corpus, logs and the
#                     inputs of findings (default: a new temporary folder,
#                     removed again when nothing was found); the seed corpus
#                     in the repository is only read.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

seconds=${KES_FUZZ_SECONDS:-30}
jobs=${KES_FUZZ_JOBS:-$(nproc)}
build=${KES_FUZZ_BUILD:-$root/build/fuzz}
own_out=0
if [ -z "${KES_FUZZ_OUT:-}" ]; then
  own_out=1
  KES_FUZZ_OUT=$(mktemp -d "${TMPDIR:-/tmp}/kes-fuzz.XXXXXX")
fi
out=$KES_FUZZ_OUT
# The targets run inside the scratch folder: both paths must not be relative.
build=$(realpath -m "$build")
out=$(realpath -m "$out")

# What building needs, clang with its fuzzer and sanitizer runtimes among it.
"$root/scripts/deps.sh"

start=$(date +%s)
echo "=== building the fuzz targets in $build"
# A folder configured before with another compiler would keep it.
if [ -f "$build/CMakeCache.txt" ] &&
   ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang' "$build/CMakeCache.txt"; then
  echo "$build was configured with another compiler; remove it or set KES_FUZZ_BUILD" >&2
  exit 2
fi
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKES_BUILD_FUZZ=ON -DKES_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzz_all

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(cd "$root/fuzz/corpus" && ls -1)
fi
for t in "${targets[@]}"; do
  [ -x "$build/bin/$t" ] || { echo "no fuzz target $t" >&2; exit 2; }
done

# Leaks count as findings; UBSan stops at its first report.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One target: its grown corpus starts from the seeds and lives in the scratch
# folder. -close_fd_mask=3 keeps the programs' own output out of the log;
# findings are still reported there.
run_target() {
  local t=$1
  mkdir -p "$out/$t/corpus" "$out/$t/findings"
  local rc=0
  (cd "$out/$t" && "$build/bin/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=8192 -close_fd_mask=3 -print_final_stats=1 \
      -artifact_prefix="$out/$t/findings/" \
      "$out/$t/corpus" "$root/fuzz/corpus/$t") >"$out/$t/log" 2>&1 || rc=$?
  if [ $rc -ne 0 ] || [ -n "$(ls -A "$out/$t/findings")" ]; then
    echo "FAIL $t (exit $rc), log: $out/$t/log"
    grep -E 'ERROR|SUMMARY|check failed|vell_panic' "$out/$t/log" | head -5 || true
    ls "$out/$t/findings"
    return 1
  fi
  echo "ok   $t: $(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$out/$t/log" |
    grep -Eo '[0-9]+$' || echo '?') runs in ${seconds}s"
}
export -f run_target
export build out root seconds

echo "=== running ${#targets[@]} targets, ${seconds}s each, $jobs at a time; scratch: $out"
status=0
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_target {}' || status=1
echo "=== done in $(( $(date +%s) - start ))s"
if [ $status -ne 0 ]; then
  echo "fuzzing found problems; the inputs are in $out/<target>/findings" >&2
  exit 1
fi
if [ $own_out -eq 1 ]; then rm -rf "$out"; fi
