# Sourced by the cost scripts: a temporary folder "$work" (removed at exit)
# holding a copy of the runner and of a ROM, by default the reference ROM, a
# 2 MiB image of zeros whose TRAP #1 vector ($84) points at the game's main
# loop ($054EB4), or the image given (padded or cut to 2 MiB); `fresh NAME`,
# which prints a new run folder with its own copies: the runner keeps its own
# files beside the executable, so no run sees what an earlier one left; and
# `measure TOOL FRAMES`, which runs one benchmark of that many frames under
# valgrind's TOOL (cachegrind or callgrind) into "$work/TOOL.FRAMES" and ends
# the script with the run's log when it fails. Headless SDL for every run.
#   source scripts/reference_rom.sh RUNNER [ROM]
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cost_tag=$(basename "$0" .sh)

cp "$1" "$work/genesis_runner"
if [ -n "${2:-}" ]; then
  cp "$2" "$work/rom.bin"
  truncate -s 2097152 "$work/rom.bin"
else
  head -c 2097152 /dev/zero > "$work/rom.bin"
  printf '\x00\x05\x4e\xb4' | dd of="$work/rom.bin" bs=1 seek=$((0x84)) conv=notrunc status=none
fi

fresh() {
  local dir="$work/run.$1"
  mkdir -p "$dir"
  cp "$work/genesis_runner" "$work/rom.bin" "$dir/"
  echo "$dir"
}

measure() {
  local tool=$1 frames=$2 extra=()
  [ "$tool" = cachegrind ] && extra=(--cache-sim=no)
  (cd "$(fresh "$tool$frames")" && valgrind --tool="$tool" "${extra[@]}" --"$tool"-out-file="$work/$tool.$frames" \
     ./genesis_runner --benchmark "$frames" rom.bin >/dev/null 2>"$work/log.$frames") || {
    echo "[$cost_tag] the $frames-frame run failed; see its log:" >&2
    tail -n 20 "$work/log.$frames" >&2
    exit 1
  }
}

export SDL_VIDEODRIVER=dummy SDL_RENDER_DRIVER=software SDL_AUDIODRIVER=dummy
