#!/usr/bin/env bash
# Set-up, Release build and every test; then the same tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer (the long exerciser runs,
# labelled "slow", and the tests that time the program, labelled "timing",
# only run in the plain build); then each fuzz program for 20 seconds from
# its seed corpus (clang build in build/fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"
# The README's run command, as a newcomer types it.
bash scripts/check_run.sh

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGENESIS_SANITIZE=ON
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=0:detect_stack_use_after_return=0 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" -LE "slow|timing"

bash scripts/fuzz.sh 20
