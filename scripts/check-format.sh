#!/usr/bin/env bash
# Fails when a tracked C/C++ file is not in the repository's .clang-format
# style; names each such file. `clang-format -i FILE` puts one right.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
command -v clang-format >/dev/null || { echo "check-format: clang-format is not installed" >&2; exit 1; }
git ls-files -z '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' |
  xargs -0 -r -n 32 -P "$(nproc)" clang-format --dry-run -Werror --style=file ||
  { echo "check-format: the files above are not in the .clang-format style (clang-format -i FILE)" >&2; exit 1; }
