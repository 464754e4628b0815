#!/usr/bin/env bash
# Host instructions per frame of the whole runner, headless and unpaced, on the
# busy benchmark cartridge (tests/fixtures/busy.s, built as fixtures/busy.bin):
# both planes full, 80 sprites of 32x32, six keyed FM channels and three PSG
# tones rewritten by the Z80 all the time, the 68000 looping in the
# interpreter (GENESIS_FORCE_INTERP=1). Callgrind counts a 180-frame and a
# 60-frame benchmark run; their difference over 120 frames leaves out start-up
# and exit.
#   bash scripts/busy_cost.sh [path/to/genesis_runner]
# Prints "N host instructions per frame" on standard output, then where they
# go, per frame: the sprite pass, the rest of the line renderer (layers and
# compositing), FM synthesis with its glue (the glue gathers the writes and
# samples and the chip works them out when the mixer asks for the frames:
# fm_run, fm_pending and the shadow), the PSG, the 68000 (the game
# fiber's slices: the interpreter with its bus accesses, VDP ports included),
# the Z80 (its slices, with its bus accesses) and the rest (frame loop,
# mixer, video output, ...). Each part is the inclusive cost of the function
# that does it (the largest of the names that match, so that a renamed
# helper inside it does not matter).
set -euo pipefail
cd "$(dirname "$0")/.."

runner=${1:-build/release/genesis_runner}
rom=$(dirname "$runner")/fixtures/busy.bin
for f in "$runner" "$rom"; do
  if [ ! -e "$f" ]; then
    echo "[busy_cost] no $f (build first)" >&2
    exit 1
  fi
done
for tool in valgrind callgrind_annotate; do
  command -v "$tool" >/dev/null || { echo "[busy_cost] $tool not installed" >&2; exit 1; }
done

source scripts/reference_rom.sh "$runner" "$rom"
export GENESIS_FORCE_INTERP=1

measure callgrind 180
measure callgrind 60

total() { awk '/^summary:/ { print $2 }' "$work/callgrind.$1"; }
# The largest inclusive cost among the functions whose name matches.
incl() {
  callgrind_annotate --inclusive=yes --threshold=100 "$work/callgrind.$2" 2>/dev/null |
    awk -v pat="$1" '{ for (i = 2; i <= NF && $i !~ /^\?\?\?:/; i++) ; if (i > NF) next
      name = substr($i, 5); if (name ~ pat) { gsub(",", "", $1); if ($1 + 0 > m) m = $1 + 0 } }
      END { printf "%d\n", m }'
}
per_frame() { echo $(( ($("$@" 180) - $("$@" 60)) / 120 )); }
part() { per_frame incl "$1"; }

all=$(per_frame total)
sprites=$(part '^vdp_render_sprites[(]')
picture=$(part '^vdp_render_line')
fm=$(( $(part '^fm_run[(]') + $(part '^fm_pending[(]') + $(part '^fm_shadow_run[(]') ))
psg=$(part '^psg_run[(]')
cpu=$(part '^glue_run_game_slice[(]')
z80=$(part '^z80_run')
layers=$(( picture - sprites ))
rest=$(( all - picture - fm - psg - cpu - z80 ))
echo "$all host instructions per frame"
printf '  %-8s %9d\n' sprites "$sprites" layers "$layers" FM "$fm" PSG "$psg" 68000 "$cpu" Z80 "$z80" rest "$rest"
