#!/usr/bin/env bash
# Formats the tree's C and C++ sources with clang-format and the style in
# .clang-format.
#
#   scripts/format.sh [--check] [FILE...]
#
# Without FILEs: every C and C++ source and header that git tracks (the
# kernel list catalog/kernels.def is data, not code, and stays as written).
# --check changes nothing: it lists each file that formatting would change
# and exits 1 if there is any, 0 otherwise. CLANG_FORMAT names the program
# (default: clang-format).
set -euo pipefail
cd "$(dirname "$0")/.."
check=0
if [[ "${1:-}" == "--check" ]]; then
  check=1
  shift
fi
clang_format="${CLANG_FORMAT:-clang-format}"
if ! command -v "$clang_format" >/dev/null; then
  echo "format.sh: $clang_format not found: install clang-format (scripts/deps.sh)" >&2
  exit 2
fi
if [[ $# -gt 0 ]]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files '*.c' '*.h' '*.cpp' '*.hpp')
fi
if [[ $check -eq 0 ]]; then
  "$clang_format" -i --style=file "${files[@]}"
  exit 0
fi
unformatted=0
for f in "${files[@]}"; do
  if ! "$clang_format" --style=file --dry-run --Werror "$f" >/dev/null 2>&1; then
    echo "$f"
    unformatted=1
  fi
done
if [[ $unformatted -ne 0 ]]; then
  echo "format.sh: the files above are not formatted (scripts/format.sh formats them)" >&2
fi
exit $unformatted
