#!/usr/bin/env bash
# Host instructions per translated 68000 instruction, on the same ROM and runs
# as scripts/frame_cost.sh (a 2 MiB ROM of zeros whose TRAP #1 vector points
# at the game's main loop, `--benchmark 180` minus `--benchmark 60`).
#   bash scripts/insn_cost.sh [path/to/genesis_runner]
#
# Host instructions: callgrind's self cost (Ir) of the 68000 side, summed over
# the translated functions (func_XXXXXX), the code shape's call helpers
# (m68k_shape::), dispatch by address, the counted bus entry points, the
# cycle tick and the working out of what it defers, the turns of a wait loop
# booked at once (glue_* and the accounting's own helpers), and the 68000
# memory map's out-of-line decoder
# (bus_*_slow, bus_peek*): what translated code executes, whether inlined
# into the functions or not. Fiber switches, interrupt delivery and the
# machine (VDP, Z80, sound) are left out. The interpreter's own cost
# (m68k_interp*, m68k_decode*, m68k_run*) is printed separately.
# 68000 instructions: the runner's `insn_count` at exit, read with gdb.
# Both differences are taken over the same 120 frames.
set -euo pipefail
cd "$(dirname "$0")/.."

runner=${1:-build/release/genesis_runner}
if [ ! -x "$runner" ]; then
  echo "[insn_cost] no runner at $runner (build first)" >&2
  exit 1
fi
for tool in valgrind callgrind_annotate gdb; do
  command -v "$tool" >/dev/null || { echo "[insn_cost] $tool not installed" >&2; exit 1; }
done

source scripts/reference_rom.sh "$runner"

side='(^|[^[:alnum:]_])(func_[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]\(|m68k_shape::|call_by_address|call_direct|glue_(read|write|push|charge|cycle_tick|budget|accounting|spin|idle|io_log|watch|insn_watchdog|bus_watchdog|dispatch)|\(anonymous namespace\)::(budget_check_exact|tick_exact|next_tick_at|sync_before)\(|bus_(read|write)[0-9][0-9]*_slow|bus_peek)'
interp='(^|[^[:alnum:]_])m68k_(interp|decode|run)'

# Self Ir of one run, summed over the symbols matching a pattern.
sum_ir() {
  local file=$1 pattern=$2
  callgrind_annotate --threshold=100 "$file" 2>/dev/null |
    awk -v pat="$pattern" '$2 ~ /^\(/ && $0 ~ pat { gsub(",", "", $1); s += $1 } END { printf "%d\n", s }'
}

insn_count_of() {
  local frames=$1
  (cd "$(fresh "gdb$frames")" && gdb -batch -nx -ex "break exit" -ex "run --benchmark $frames rom.bin >/dev/null 2>/dev/null" \
     -ex 'printf "INSN %llu\n", *(unsigned long long*)&insn_count' ./genesis_runner 2>/dev/null) |
    awk '/^INSN / { print $2 }'
}

measure callgrind 180
measure callgrind 60
side_ir=$(( $(sum_ir "$work/callgrind.180" "$side") - $(sum_ir "$work/callgrind.60" "$side") ))
interp_ir=$(( $(sum_ir "$work/callgrind.180" "$interp") - $(sum_ir "$work/callgrind.60" "$interp") ))
long=$(insn_count_of 180)
short=$(insn_count_of 60)
if [ -z "$long" ] || [ -z "$short" ] || [ "$long" -le "$short" ]; then
  echo "[insn_cost] could not read insn_count" >&2
  exit 1
fi
insns=$(( long - short ))
echo "68000 instructions over 120 frames: $insns; 68000-side host instructions: $side_ir; interpreter: $interp_ir"
awk -v ir="$side_ir" -v n="$insns" 'BEGIN { printf "%.1f host instructions per translated 68000 instruction\n", ir / n }'
