#!/usr/bin/env bash
# scripts/test.sh with every tool it starts replaced by a stub that logs its
# call and fails when the call matches $FAIL: a failing stage does not stop
# the later ones, a stage whose build failed is skipped, every stage prints
# one line with its result and time, and the exit status says whether all
# passed.
set -euo pipefail
script="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/repo/scripts" "$work/bin"
cp "$script" "$work/repo/scripts/test.sh"
for stub in setup format check_run fuzz; do
  printf '#!/usr/bin/env bash\necho "%s $*" >>"$LOG"\n[[ "%s $*" != $FAIL ]]\n' "$stub" "$stub" \
    >"$work/repo/scripts/$stub.sh"
done
for tool in cmake ctest; do
  printf '#!/usr/bin/env bash\necho "%s $*" >>"$LOG"\n[[ "%s $*" != $FAIL ]]\n' "$tool" "$tool" >"$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done
# The stub's Release tree has two tests labelled timing, which a listing
# (-N -L timing) names as ctest does.
cat >"$work/bin/ctest" <<'STUB'
#!/usr/bin/env bash
echo "ctest $*" >>"$LOG"
if [[ "$*" == *"-N"*"-L timing"* ]]; then
  echo "  Test  #7: host.clock_a"
  echo "  Test #12: host.sound_b"
  echo "Total Tests: 2"
fi
[[ "ctest $*" != $FAIL ]]
STUB
chmod +x "$work/bin/ctest"
export LOG="$work/log"

fail() {
  echo "test_sh_stages: $*" >&2
  echo "--- output" >&2
  cat "$work/out" >&2
  exit 1
}

# run NAME PATTERN EXPECTED_STATUS: runs the script with calls matching PATTERN failing.
run() {
  : >"$LOG"
  set +e
  FAIL="$2" PATH="$work/bin:$PATH" bash "$work/repo/scripts/test.sh" >"$work/out" 2>&1
  local rc=$?
  set -e
  [ $rc -eq "$3" ] || fail "$1: exit status $rc, expected $3"
}

expect_line() {
  grep -qE "^\[test\] $1 in [0-9]+ s$" "$work/out" || fail "no line '[test] $1 in N s'"
}

# All pass: eight stage lines, exit 0.
run "all pass" "no call matches this" 0
for s in "set-up" "format" "release build" "release tests" "run check" "sanitizer build" "sanitizer tests" "fuzz"; do
  expect_line "$s: passed"
done
[ "$(grep -cE '^\[test\] [a-z][a-z -]*: (passed|FAILED|skipped)' "$work/out")" -eq 8 ] || fail "not one line per stage"
grep -q "all 8 stages passed" "$work/out" || fail "no closing line"
grep -q "^format --check$" "$LOG" || fail "the format stage does not check"

# The format check fails: the builds and tests still run.
run "format fails" "format*" 1
expect_line "format: FAILED \(exit 1\)"
expect_line "release tests: passed"
expect_line "fuzz: passed"

# The Release build fails: its tests and the run check are skipped, the
# sanitizer stages and the fuzz step still run, the status is 1.
run "release build fails" "cmake --build build/release*" 1
expect_line "release build: FAILED \(exit 1\)"
expect_line "release tests: skipped \(release build did not pass\)"
expect_line "run check: skipped \(release build did not pass\)"
expect_line "sanitizer tests: passed"
expect_line "fuzz: passed"
grep -q "^ctest --test-dir build/asan" "$LOG" || fail "the sanitizer tests did not run"
grep -q "^fuzz 20" "$LOG" || fail "the fuzz step did not run"
grep -q "^ctest --test-dir build/release" "$LOG" && fail "the Release tests ran without a build"

# The Release tests fail: everything after them still runs.
run "release tests fail" "ctest --test-dir build/release*" 1
expect_line "release tests: FAILED \(exit 1\)"
expect_line "run check: passed"
expect_line "sanitizer tests: passed"
expect_line "fuzz: passed"
grep -q "1 of 8 stages did not pass" "$work/out" || fail "no count of the stages that did not pass"

# The tests labelled timing run after the others, one at a time: the others
# first without them, then each alone.
run "timing last" "no call matches this" 0
release_calls=$(grep "^ctest --test-dir build/release" "$LOG" | grep -v -- " -N ")
[ "$(echo "$release_calls" | head -1)" = "ctest --test-dir build/release --output-on-failure --no-tests=error -j $(nproc) -LE timing" ] ||
  fail "the Release tests do not start with all but the timing ones: $release_calls"
[ "$(echo "$release_calls" | sed -n 2,3p)" = "ctest --test-dir build/release --output-on-failure --no-tests=error -R ^host\.clock_a\$
ctest --test-dir build/release --output-on-failure --no-tests=error -R ^host\.sound_b\$" ] ||
  fail "the timing tests do not run after the others, each alone: $release_calls"

# A timing test fails: its line names the load average beside the figures
# and the command that runs it alone; the stage fails, the others still run.
run "timing test fails" "ctest*-R*sound_b*" 1
expect_line "release tests: FAILED \(exit 1\)"
grep -qE "^\[test\] timing test host\.sound_b failed at a load average of [0-9.]+ [0-9.]+ [0-9.]+ on [0-9]+ processors; alone it runs with: ctest --test-dir build/release --output-on-failure -R '\^host\\\.sound_b\\\$'$" \
  "$work/out" || fail "no line with the load average and the command of the failed timing test"
grep -q "timing test host.clock_a failed" "$work/out" && fail "a timing test that passed is named as failed"
expect_line "run check: passed"

# The last stage alone fails: the status is still 1.
run "fuzz fails" "fuzz*" 1
expect_line "fuzz: FAILED \(exit 1\)"
echo "test_sh_stages: every stage runs, one line each, status 1 on any failure"
