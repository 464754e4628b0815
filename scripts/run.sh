#!/usr/bin/env bash
# Set-up, Release build, then the program on the ROM given as the first argument.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$(nproc)" --target genesis_runner
exec build/release/genesis_runner "$@"
