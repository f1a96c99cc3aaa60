#!/usr/bin/env bash
# Checks every C++ file under src, tests, bench and tools against the root .clang-format; --fix rewrites them.
# Pinned to clang-format 14: other versions lay some constructs out differently.
set -euo pipefail
cd "$(dirname "$0")/.."
format=${CLANG_FORMAT:-clang-format-14}
mapfile -t files < <(find src tests bench tools \( -name '*.cpp' -o -name '*.hpp' \) -type f | sort)
if [ "${1:-}" = --fix ]; then
  exec "$format" -i "${files[@]}"
fi
if ! "$format" --dry-run -Werror "${files[@]}"; then
  echo "format-check: files differ from .clang-format; run scripts/format-check.sh --fix" >&2
  exit 1
fi
