#!/usr/bin/env bash
# Fails when a tracked C/C++ file is not in the repository's .clang-format
# style; names each such file. `clang-format -i FILE` puts one right.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
command -v clang-format >/dev/null || { echo "check-format: clang-format is not installed" >&2; exit 1; }
# The files checked are the tracked ones; without git nothing could be told.
command -v git >/dev/null || { echo "check-format: git is needed (it lists the tracked files)" >&2; exit 1; }
files=$(git ls-files '*.c' '*.cc' '*.cpp' '*.h' '*.hpp') ||
  { echo "check-format: git cannot list the tracked files of $root" >&2; exit 1; }
[ -n "$files" ] || { echo "check-format: no tracked C/C++ files in $root" >&2; exit 1; }
git ls-files -z '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' |
  xargs -0 -r -n 32 -P "$(nproc)" clang-format --dry-run -Werror --style=file ||
  { echo "check-format: the files above are not in the .clang-format style (clang-format -i FILE)" >&2; exit 1; }
