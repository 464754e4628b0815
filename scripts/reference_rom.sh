# Sourced by the cost scripts: a temporary folder "$work" (removed at exit)
# holding a copy of the runner and the reference ROM, a 2 MiB image of zeros
# whose TRAP #1 vector ($84) points at the game's main loop ($054EB4), and
# `fresh NAME`, which prints a new run folder with its own copies: the runner
# keeps its own files beside the executable, so no run sees what an earlier
# one left. Headless SDL for every run.
#   source scripts/reference_rom.sh RUNNER
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cp "$1" "$work/genesis_runner"
head -c 2097152 /dev/zero > "$work/rom.bin"
printf '\x00\x05\x4e\xb4' | dd of="$work/rom.bin" bs=1 seek=$((0x84)) conv=notrunc status=none

fresh() {
  local dir="$work/run.$1"
  mkdir -p "$dir"
  cp "$work/genesis_runner" "$work/rom.bin" "$dir/"
  echo "$dir"
}

export SDL_VIDEODRIVER=dummy SDL_RENDER_DRIVER=software SDL_AUDIODRIVER=dummy
