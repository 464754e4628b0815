#!/usr/bin/env bash
# Formats the tracked C++ files (*.cpp, *.h) in the tree's style,
# .clang-format at the top (game/ has its own, which turns formatting off
# for the translated functions; fenced regions keep their layout).
#   bash scripts/format.sh           formats them in place
#   bash scripts/format.sh --check   changes nothing; names every file the
#                                    format would change and fails if any
# The check is a stage of scripts/test.sh. Both use the clang-format that
# scripts/setup.sh installs (Debian 12's, version 14): another version may
# lay out some lines differently.
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
case "${1:-}" in
  --check) check=1 ;;
  "") ;;
  *) echo "usage: bash scripts/format.sh [--check]" >&2; exit 2 ;;
esac
command -v clang-format >/dev/null ||
  { echo "[format] clang-format is not installed (bash scripts/setup.sh installs it)" >&2; exit 1; }
git rev-parse --is-inside-work-tree >/dev/null 2>&1 ||
  { echo "[format] not a git checkout: the files to format are the tracked ones" >&2; exit 1; }

mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "$check" -eq 0 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P "$(nproc)" clang-format -i
  echo "[format] formatted ${#files[@]} files" >&2
  exit 0
fi

# One line per file that is not formatted.
unformatted=$(printf '%s\0' "${files[@]}" |
  xargs -0 -n 1 -P "$(nproc)" sh -c 'clang-format --dry-run -Werror --ferror-limit=1 "$0" 2>/dev/null || echo "$0"' |
  sort)
if [ -n "$unformatted" ]; then
  sed 's/^/[format] not formatted: /' <<<"$unformatted" >&2
  echo "[format] $(wc -l <<<"$unformatted") of ${#files[@]} files not formatted (bash scripts/format.sh formats them)" >&2
  exit 1
fi
echo "[format] all ${#files[@]} files formatted" >&2
