#!/usr/bin/env bash
# Host instructions of the Z80, counted by valgrind (repeatable under load):
# 1. the bare core per T-state on zexdoc: cachegrind's total of an exerciser
#    run stopped after 1,100,000,000 T-states minus one stopped after
#    100,000,000, over the 1,000,000,000 T-states between them (start-up and
#    exit cancel out);
# 2. the console's Z80 per frame on the reference ROM of scripts/frame_cost.sh:
#    callgrind's inclusive cost of the slice loop (z80_run_console, which
#    holds the bus calls it makes) in a 180-frame minus a 60-frame
#    benchmark run, over 120 frames, and its share of the whole frame;
# 3. bench_z80's frames of the bare core and of the console on the same
#    programs (a driver-like loop, the NOPs of a cleared RAM), and of the
#    console on the two waiting drivers with its wait shortcuts (/1) and
#    without them (/0): callgrind's inclusive cost of bare_frame and
#    console_frame over their calls, per T-state (a frame is 262 slices of
#    228 T-states).
#   bash scripts/z80_cost.sh [build dir]      (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
exerciser=$build/tests/z80_exerciser
runner=$build/genesis_runner
bench=$build/bench/bench_z80
zexdoc=$build/testdata/z80-exercisers/zexdoc.com
for f in "$exerciser" "$runner" "$bench" "$zexdoc"; do
  [ -e "$f" ] || { echo "[z80_cost] no $f (build first)" >&2; exit 1; }
done
for tool in valgrind callgrind_annotate; do
  command -v "$tool" >/dev/null || { echo "[z80_cost] $tool not installed" >&2; exit 1; }
done

source scripts/reference_rom.sh "$runner"

# Total instruction count of an exerciser run stopped after N T-states.
exerciser_ir() {
  valgrind --tool=cachegrind --cache-sim=no --cachegrind-out-file="$work/zex.$1" \
    "$exerciser" "$zexdoc" "$1" >/dev/null 2>"$work/zex.log.$1" || {
    echo "[z80_cost] the exerciser run of $1 T-states failed:" >&2
    tail -n 5 "$work/zex.log.$1" >&2
    exit 1
  }
  profile_names_ours "$work/zex.$1"
  awk '/^summary:/ { print $2 }' "$work/zex.$1"
}

# Callgrind profile of a benchmark run of N frames.
profile() {
  (cd "$(fresh "cg$1")" && valgrind --tool=callgrind --callgrind-out-file="$work/cg.$1" \
     ./genesis_runner --benchmark "$1" rom.bin >/dev/null 2>"$work/log.$1") || {
    echo "[z80_cost] the $1-frame run failed:" >&2
    tail -n 20 "$work/log.$1" >&2
    exit 1
  }
  profile_names_ours "$work/cg.$1"
}

# Inclusive Ir of the slice loop and the total Ir of a profile.
slice_ir() {
  callgrind_annotate --inclusive=yes --threshold=100 "$work/cg.$1" 2>/dev/null |
    awk '!done && $0 ~ /[^[:alnum:]_]z80_run_console\(/ { gsub(",", "", $1); print $1; done = 1 }'
}
total_ir() {
  callgrind_annotate "$work/cg.$1" 2>/dev/null | awk '!done && /PROGRAM TOTALS/ { gsub(",", "", $1); print $1; done = 1 }'
}

long=$(exerciser_ir 1100000000)
short=$(exerciser_ir 100000000)
awk -v d=$((long - short)) 'BEGIN { printf "zexdoc: %.2f host instructions per T-state\n", d / 1e9 }'

profile 180
profile 60
z80=$(( $(slice_ir 180) - $(slice_ir 60) ))
all=$(( $(total_ir 180) - $(total_ir 60) ))
awk -v z=$z80 -v a=$all 'BEGIN {
  printf "reference ROM: Z80 slices %.0f host instructions per frame of %.0f (%.1f%%)\n", z / 120, a / 120, 100 * z / a }'

# Inclusive Ir per T-state of a frame function in one benchmark's profile: the
# caller lines ("<", with their call counts) come right before its own ("*").
# A benchmark's name may hold its argument ("ConsoleDjnzWait/1"), which the
# profile's file name must not.
frame_cost() {
  local name=$1 fn=$2 out="$work/bench.${1//\//.}"
  valgrind --tool=callgrind --callgrind-out-file="$out" \
    "$bench" --benchmark_filter="^BM_Z80$name\$" --benchmark_min_time=0.01 >/dev/null 2>&1
  profile_names_ours "$out"
  callgrind_annotate --tree=caller --inclusive=yes "$out" 2>/dev/null |
    awk -v fn="$fn" -v name="$name" '
      /^$/ { calls = 0; next }
      / < / { if (match($0, /\(([0-9,]+)x\)/)) { c = substr($0, RSTART + 1, RLENGTH - 3); gsub(",", "", c); calls += c } next }
      / \* / && index($0, "::" fn "(") && !done {
        ir = $1; gsub(",", "", ir)
        printf "%-21s %6.2f host instructions per T-state\n", name, ir / (calls * 262 * 228); done = 1 }'
}

for case in BareDriverLoop:bare_frame ConsoleDriverLoop:console_frame BareClearedRam:bare_frame \
  ConsoleClearedRam:console_frame ConsoleDjnzWait/1:console_frame ConsoleDjnzWait/0:console_frame \
  ConsoleCountedWait/1:console_frame ConsoleCountedWait/0:console_frame; do
  frame_cost "${case%%:*}" "${case##*:}"
done
