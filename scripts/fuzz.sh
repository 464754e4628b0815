#!/usr/bin/env bash
# Builds the libFuzzer programs with clang in build/fuzz and runs each from
# its seed corpus (fuzz/corpus/<name>/).
#   bash scripts/fuzz.sh                 every program for 20 seconds
#   bash scripts/fuzz.sh 60 state_file   one program for 60 seconds
#   bash scripts/fuzz.sh -runs=1000000   every program for that many runs
# Each program runs in its own temporary folder inside build/fuzz (its
# working folder and TMPDIR), which holds the inputs it finds and any
# reproducer, and which is removed afterwards: the seed corpus in the
# repository stays as it is. As many programs run at once as there are
# processors (each still for the whole time), and their results are reported
# in the order above. A finding prints the reproducer in base64 and makes the
# script fail. One line per program gives its run count, and a closing line
# the counts of programs without and with a finding.
set -euo pipefail
cd "$(dirname "$0")/.."

limit="-max_total_time=20"
if [ $# -gt 0 ]; then
  case "$1" in
    -runs=*) limit="$1"; shift ;;
    [0-9]*) limit="-max_total_time=$1"; shift ;;
  esac
fi

targets=(state_file machine_chunk fm_chunk psg_chunk host_save thumbnail
         settings_ini debug_ini cmd_dispatch input_script evidence symbols)
if [ $# -gt 0 ]; then
  targets=("$@")
fi

# The fuzz preset (clang, GENESIS_FUZZ=ON); the seed writer, fuzz_seeds, is
# built with the programs so that `build/fuzz/fuzz/fuzz_seeds fuzz/corpus`
# can follow a change of a file format.
cmake --preset fuzz >/dev/null
cmake --build build/fuzz -j "$(nproc)" --target $(printf 'fuzz_%s ' "${targets[@]}") fuzz_seeds

root=$(pwd)
works=()
cleanup() {
  for w in "${works[@]}"; do rm -rf "$w"; done
}
trap cleanup EXIT

# start T: runs program T in the background in a fresh folder; its folder in
# work_of[T], its process in pid_of[T].
declare -A work_of pid_of
start() {
  local t=$1 w dict=()
  w=$(mktemp -d "$root/build/fuzz/run_${t}_XXXXXX")
  works+=("$w")
  mkdir "$w/corpus" "$w/tmp"
  if [ -f "fuzz/$t.dict" ]; then dict=("-dict=$root/fuzz/$t.dict"); fi
  (cd "$w" && TMPDIR="$w/tmp" exec "$root/build/fuzz/fuzz/fuzz_$t" "$limit" -timeout=10 -close_fd_mask=3 \
     -print_final_stats=1 -artifact_prefix="$w/" "${dict[@]}" corpus "$root/fuzz/corpus/$t" >"$w/log" 2>&1) &
  work_of[$t]=$w
  pid_of[$t]=$!
}

# finish T: waits for program T and reports it.
failed=0
passed=0
finish() {
  local t=$1 w=${work_of[$1]} rc runs
  set +e
  wait "${pid_of[$t]}"
  rc=$?
  set -e
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$w/log" | tail -1)
  if [ $rc -eq 0 ]; then
    echo "[fuzz] $t: ${runs:-?} runs, no finding"
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "[fuzz] $t: FINDING after ${runs:-?} runs (exit $rc)"
    tail -60 "$w/log"
    for a in "$w"/crash-* "$w"/leak-* "$w"/timeout-* "$w"/oom-*; do
      if [ -f "$a" ]; then
        echo "[fuzz] reproducer $(basename "$a") (base64):"
        base64 "$a"
      fi
    done
  fi
  rm -rf "$w"
}

at_once=$(nproc)
next=0
for ((done_ = 0; done_ < ${#targets[@]}; done_++)); do
  while [ $next -lt ${#targets[@]} ] && [ $((next - done_)) -lt "$at_once" ]; do
    start "${targets[$next]}"
    next=$((next + 1))
  done
  finish "${targets[$done_]}"
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
