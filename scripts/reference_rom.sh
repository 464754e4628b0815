# Sourced by the cost scripts: a temporary folder "$work" (removed at exit)
# holding a copy of the runner and of a ROM, by default the reference ROM, a
# 2 MiB image of zeros whose TRAP #1 vector ($84) points at the game's main
# loop ($054EB4), or the image given (padded or cut to 2 MiB); `fresh NAME`,
# which prints a new run folder with its own copies: the runner keeps its own
# files beside the executable, so no run sees what an earlier one left; and
# `measure TOOL FRAMES`, which runs one benchmark of that many frames under
# valgrind's TOOL (cachegrind or callgrind) into "$work/TOOL.FRAMES" and ends
# the script with the run's log when it fails or its profile names no
# function of the program; and `profile_names_ours FILE`, that last check
# alone, for the scripts' other profiles. Headless SDL for every run.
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

# A profile in which valgrind could not read the program's symbols shows
# every function of ours as "???" (as with a second writable segment for a
# large-page aligned buffer, which valgrind 3.19 does not map); figures taken
# from it would count nothing, so the script stops with an error. The
# program's functions carry its modules' prefixes, the translated ones are
# func_ and six hexadecimal digits.
ours='[:[:space:]](\(anonymous namespace\)::)?(glue|machine|bus|vdp|z80|m68k|session|audio|fm|psg|rab|video|func)_[[:alnum:]_]*\('
profile_names_ours() {
  local file=$1 annotate=cg_annotate
  head -1 "$file" | grep -q '^# callgrind format' && annotate=callgrind_annotate
  # grep reads the whole listing: one that stopped at the first match would
  # leave the annotator to a broken pipe, and the pipeline would fail.
  if ! "$annotate" --auto=no "$file" 2>/dev/null | grep -E "$ours" >/dev/null; then
    echo "[$cost_tag] the profile $file names no function of the program: valgrind could not read its" \
      "symbols, so there are no figures to give" >&2
    exit 1
  fi
}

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
  profile_names_ours "$work/$tool.$frames"
}

export SDL_VIDEODRIVER=dummy SDL_RENDER_DRIVER=software SDL_AUDIODRIVER=dummy
