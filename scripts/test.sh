#!/usr/bin/env bash
# Set-up; the format check (scripts/format.sh --check: every tracked C++ file
# in the style of .clang-format, each one that is not named); Release build
# and every test (those labelled "timing" last, one at a time); the README's
# run check; then the same
# tests again under AddressSanitizer + UndefinedBehaviorSanitizer (the long
# exerciser runs, labelled "slow", and the tests that time the program,
# labelled "timing", only run in the plain build); then each fuzz program for
# 20 seconds from its seed corpus (clang build in build/fuzz).
#
# Every stage runs even when an earlier one failed; a stage whose build
# failed is skipped and counts as failed. Each stage ends with one line
# "[test] STAGE: passed|FAILED (exit N)|skipped (...) in S s", the lines are
# repeated together at the end, and the exit status is 1 when any stage did
# not pass.
set -uo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
declare -A result
summary=()
failures=0

# stage NAME NEEDS COMMAND...: runs COMMAND (with errexit) unless the stage
# NEEDS (when not empty) did not pass.
stage() {
  local name=$1 needs=$2
  shift 2
  local start=$SECONDS line rc
  if [ -n "$needs" ] && [ "${result[$needs]:-}" != passed ]; then
    result[$name]=skipped
    line="$name: skipped ($needs did not pass)"
  else
    (set -e; "$@")
    rc=$?
    if [ $rc -eq 0 ]; then
      result[$name]=passed
      line="$name: passed"
    else
      result[$name]=failed
      line="$name: FAILED (exit $rc)"
    fi
  fi
  line="$line in $((SECONDS - start)) s"
  [ "${result[$name]}" = passed ] || failures=$((failures + 1))
  summary+=("$line")
  echo "[test] $line"
}

# The builds are configured from CMakePresets.json, as scripts/run.sh and
# the developer's commands configure them: one set of cache options per tree.
release_build() {
  cmake --preset release
  cmake --build build/release -j "$jobs"
}

# Every test but those labelled timing in parallel, then each of those alone:
# they measure the program against the clock or record its sound in real
# time, so they run last, one at a time, on a machine no busier than the
# other builds make it. A timing test that fails says at what load it failed
# and how to run it alone, so that load can be told from a fault.
release_tests() {
  local rc=0 name
  ctest --test-dir build/release --output-on-failure --no-tests=error -j "$jobs" -LE timing || rc=1
  for name in $(ctest --test-dir build/release -N -L timing | sed -n 's/^ *Test *#[0-9]*: //p'); do
    local pattern="^${name//./\\.}\$"
    if ! ctest --test-dir build/release --output-on-failure --no-tests=error -R "$pattern"; then
      read -r one five fifteen _ </proc/loadavg
      echo "[test] timing test $name failed at a load average of $one $five $fifteen on $(nproc) processors;" \
        "alone it runs with: ctest --test-dir build/release --output-on-failure -R '$pattern'"
      rc=1
    fi
  done
  return $rc
}

sanitizer_build() {
  cmake --preset sanitizer
  cmake --build build/asan -j "$jobs"
}

sanitizer_tests() {
  ASAN_OPTIONS=detect_leaks=0:detect_stack_use_after_return=0 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build/asan --output-on-failure --no-tests=error -j "$jobs" -LE "slow|timing"
}

stage "set-up" "" bash scripts/setup.sh
stage "format" "" bash scripts/format.sh --check
stage "release build" "" release_build
stage "release tests" "release build" release_tests
# The README's run command, as a newcomer types it.
stage "run check" "release build" bash scripts/check_run.sh
stage "sanitizer build" "" sanitizer_build
stage "sanitizer tests" "sanitizer build" sanitizer_tests
stage "fuzz" "" bash scripts/fuzz.sh 20

echo "[test] summary:"
for line in "${summary[@]}"; do echo "[test]   $line"; done
if [ $failures -ne 0 ]; then
  echo "[test] $failures of ${#summary[@]} stages did not pass"
  exit 1
fi
echo "[test] all ${#summary[@]} stages passed"
