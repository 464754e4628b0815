#!/usr/bin/env bash
# Host instructions per frame of the whole runner, headless and unpaced, on
# the busy benchmark cartridge and the scene cartridges
# (tests/machine/scene.cmake), each run from reset in the interpreter
# (GENESIS_FORCE_INTERP=1). For each, callgrind counts a 180-frame and a
# 60-frame benchmark run; their difference over 120 frames leaves out
# start-up and exit.
#   bash scripts/scene_cost.sh [path/to/genesis_runner] [scene ...]
# Scenes are cartridge names in the fixtures folder beside the runner
# (default: busy dac dma cpu column fullscroll psg music). For each it prints
# the host instructions per frame, then where they go, per frame, as
# busy_cost.sh does: the sprite pass, the rest of the line renderer (layers
# and compositing), FM synthesis with its glue (its write, run, pending,
# read and shadow entry points), the PSG (write, run, pending, read), the 68000 (the
# game fiber's slices and the interrupt side calls, the interpreter with its
# bus accesses and VDP ports, less DMA), 68000-to-VDP DMA, the Z80 (its
# slices, with its bus accesses) and the rest (frame loop, mixer, video
# output, ...); each part is the inclusive cost of the function that does it
# (the largest of the names that match). Then the figures the speed work
# aims at:
#   wait   the interpreter's frame wait: what a frame costs beyond the same
#          run with the cartridge's wait routine (at $000280 in every scene
#          cartridge) taken by the WaitForVint point instead
#          (GENESIS_COSIM_WAITVBL_PC=280), which runs no slice until the
#          vertical interrupt; busy.bin has no wait
#   FM writes a frame (from GENESIS_AUDIO_APPLIEDDUMP of a run without
#          valgrind; address and data port writes each count) and the FM
#          part's host instructions per write and per channel-sample (six
#          channels of 888.67 samples a frame); PSG writes a frame and the
#          PSG part per sample (3,732 a frame)
#   DMA words a frame (as tests/machine/scene_test.cpp checks them) and the
#          DMA part per word.
# When the profile shows the runner's functions by address only (valgrind
# cannot read the symbols of an executable whose segments it cannot place),
# the addresses are named from the executable's symbol table, the load base
# found by `main` and `_start`.
set -euo pipefail
cd "$(dirname "$0")/.."

runner=${1:-build/release/genesis_runner}
shift || true
scenes=("$@")
[ ${#scenes[@]} -gt 0 ] || scenes=(busy dac dma cpu column fullscroll psg music)
fixtures=$(dirname "$runner")/fixtures
for f in "$runner" "${scenes[@]/#/$fixtures/}"; do
  case $f in "$runner") ;; *) f=$f.bin ;; esac
  if [ ! -e "$f" ]; then
    echo "[scene_cost] no $f (build first)" >&2
    exit 1
  fi
done
for tool in valgrind callgrind_annotate nm; do
  command -v "$tool" >/dev/null || { echo "[scene_cost] $tool not installed" >&2; exit 1; }
done

source scripts/reference_rom.sh "$runner" "$fixtures/${scenes[0]}.bin"
export GENESIS_FORCE_INTERP=1

# 68000-to-VDP DMA words a frame of each cartridge.
declare -A dma_words=([dac]=0 [dma]=2560 [cpu]=0 [column]=768 [fullscroll]=768 [psg]=0 [music]=0 [busy]=0)
psg_samples=3732
fm_channel_samples=5332

# The runner's functions in address order: start and size (hex), name.
nm -C -n -S --defined-only "$runner" |
  awk '$3 ~ /^[tTwW]$/ { a = $1; z = $2; $1 = $2 = $3 = ""; sub(/^ +/, ""); print a "\t" z "\t" $0 }' \
  > "$work/symbols"

# "cost<TAB>name" for every function of a profile, inclusive. A function
# shown by address is named by the symbol whose code holds it: without the
# executable's symbols callgrind starts a function at each address code is
# called or jumped to, so one of ours may show as several entries, the
# outermost (largest) being the whole call.
inclusive() {
  callgrind_annotate --inclusive=yes --threshold=100 "$work/callgrind.$1" 2>/dev/null |
    awk -F '\t' -v OFS='\t' '
      function hex(s,   i, n) {
        s = tolower(s); sub(/^0x/, "", s); n = 0
        for (i = 1; i <= length(s); i++) n = n * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
        return n
      }
      # The symbol holding address a, or 0.
      function holder(a,   lo, hi, mid) {
        lo = 1; hi = ns
        while (lo < hi) { mid = int((lo + hi + 1) / 2); if (start[mid] <= a) lo = mid; else hi = mid - 1 }
        return (ns > 0 && start[lo] <= a && a < start[lo] + size[lo]) ? lo : 0
      }
      FNR == NR {
        ns++; start[ns] = hex($1); size[ns] = hex($2); sym[ns] = $3
        if ($3 == "main") m = start[ns]
        if ($3 == "_start") st = start[ns]
        next
      }
      {
        if (!match($0, /^ *[0-9,]+ \( *[0-9.]+%\) +/)) next
        cost = substr($0, 1, RLENGTH); sub(/ *\(.*/, "", cost); gsub(/[ ,]/, "", cost)
        rest = substr($0, RLENGTH + 1)
        name = substr(rest, index(rest, ":") + 1); sub(/ \[[^]]*\]$/, "", name)
        if (name ~ /^0x[0-9a-f]+$/) { k++; addr[k] = hex(name); acost[k] = cost}
        else print cost, name
      }
      END {
        # The load base: the one that puts main and _start at addresses the
        # profile shows.
        for (j = 1; j <= k; j++) seen[sprintf("%.0f", addr[j])] = 1
        for (j = 1; j <= k && !found; j++) {
          b = addr[j] - m
          if (b >= 0 && b % 4096 == 0 && sprintf("%.0f", b + st) in seen) { base = b; found = 1 }
        }
        if (!found) exit
        for (j = 1; j <= k; j++) if ((h = holder(addr[j] - base)) > 0) print acost[j], sym[h]
      }' "$work/symbols" -
}
total() { awk '/^summary:/ { print $2 }' "$work/callgrind.$1"; }
# The largest inclusive cost among the functions whose name matches.
incl() { awk -F '\t' -v pat="$1" '$2 ~ pat && $1 + 0 > m { m = $1 + 0 } END { printf "%d\n", m }' "$work/incl.$2"; }
per_frame() { echo $(( ($("$@" 180) - $("$@" 60)) / 120 )); }
part() {
  local sum=0 p
  for p in "$@"; do sum=$(( sum + $(per_frame incl "$p") )); done
  echo "$sum"
}
# Writes of one kind ("FM" or "PSG") that the mixer applied in frames 60-179.
writes() { awk -v kind="$1" '$2 == "APP" && $3 == kind { f = substr($1, 3) + 0; if (f >= 60 && f < 180) n++ }
  END { printf "%d\n", n / 120 }' "$work/applied"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.1f\n", a / b; else print "-" }'; }

for scene in "${scenes[@]}"; do
  rm -rf "$work"/run.*
  cp "$fixtures/$scene.bin" "$work/rom.bin"
  truncate -s 2097152 "$work/rom.bin"

  measure callgrind 180
  measure callgrind 60
  for n in 180 60; do inclusive "$n" > "$work/incl.$n"; done
  if ! grep -q $'\tsession_tick(' "$work/incl.180"; then
    echo "[scene_cost] the profile of $scene names none of the runner's functions" >&2
    exit 1
  fi
  all=$(per_frame total)
  sprites=$(part '^vdp_render_sprites[(]')
  picture=$(part '^vdp_render_line')
  fm=$(part '^fm_run[(]' '^fm_pending[(]' '^fm_write[(]' '^fm_read[(]' '^fm_shadow_run[(]' '^fm_shadow_write[(]')
  psg=$(part '^psg_run[(]' '^psg_write[(]' '^psg_pending[(]' '^psg_read[(]')
  cpu=$(part '^glue_run_game_slice[(]' '^glue_deliver_irq[(]' '^glue_deliver_pending_vblank[(]')
  dma=$(part '^vdp_dma_(start|68k)[(]')
  z80=$(part '^z80_run')
  layers=$(( picture - sprites ))
  rest=$(( all - picture - fm - psg - cpu - z80 ))
  cpu=$(( cpu - dma ))

  wait=-
  if [ "$scene" != busy ]; then
    export GENESIS_COSIM_WAITVBL_PC=280
    measure callgrind 180
    measure callgrind 60
    unset GENESIS_COSIM_WAITVBL_PC
    wait=$(( all - $(per_frame total) ))
  fi

  (cd "$(fresh applied)" && GENESIS_AUDIO_APPLIEDDUMP="$work/applied" ./genesis_runner --benchmark 180 rom.bin \
     >/dev/null 2>"$work/log.applied") || { echo "[scene_cost] the counting run of $scene failed" >&2; exit 1; }
  fm_writes=$(writes FM)
  psg_writes=$(writes PSG)
  words=${dma_words[$scene]:-0}

  echo "$scene: $all host instructions per frame"
  printf '  %-8s %9d\n' sprites "$sprites" layers "$layers" FM "$fm" PSG "$psg" 68000 "$cpu" DMA "$dma" Z80 "$z80" \
    rest "$rest"
  printf '  %-8s %9s\n' wait "$wait"
  printf '  FM writes %d a frame, %s host instructions each; %s a channel-sample\n' "$fm_writes" \
    "$(ratio "$fm" "$fm_writes")" "$(ratio "$fm" "$fm_channel_samples")"
  printf '  PSG writes %d a frame; %s host instructions a PSG sample\n' "$psg_writes" "$(ratio "$psg" "$psg_samples")"
  printf '  DMA words %d a frame, %s host instructions each\n' "$words" "$(ratio "$dma" "$words")"
done
