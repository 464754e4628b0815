#!/usr/bin/env bash
# Host instructions per frame of the whole runner, headless and unpaced, on a
# 2 MiB ROM of zeros whose TRAP #1 vector ($84) points at the game's main loop
# ($054EB4). Cachegrind counts the instructions of a 180-frame and a 60-frame
# benchmark run; their difference over 120 frames leaves out start-up and exit.
#   bash scripts/frame_cost.sh [path/to/genesis_runner]
# Prints "N host instructions per frame" on standard output.
set -euo pipefail
cd "$(dirname "$0")/.."

runner=${1:-build/release/genesis_runner}
if [ ! -x "$runner" ]; then
  echo "[frame_cost] no runner at $runner (build first)" >&2
  exit 1
fi
command -v valgrind >/dev/null || { echo "[frame_cost] valgrind not installed" >&2; exit 1; }

source scripts/reference_rom.sh "$runner"

measure cachegrind 180
measure cachegrind 60
ir() { awk '/^summary:/ { print $2 }' "$work/cachegrind.$1"; }
echo "$(( ($(ir 180) - $(ir 60)) / 120 )) host instructions per frame"
