#!/usr/bin/env bash
# Checks the README's run command and its claims about the program as a
# newcomer meets them: run from another folder with a relative ROM path,
# headless. Standard output holds exactly the benchmark line; a missing ROM is
# named in the error, and from a fresh clone a ROM path that names no
# readable file is refused at once, before set-up and build; a launch with
# the build current runs no set-up check, configure or build; without a ROM
# argument the file dialog (zenity, which set-up installs) asks for one;
# --help lists every option of the README's table; a mistyped option is
# named and passed over; an input script that cannot be read ends the
# program at start-up; a wrong 2 MiB image is run, not refused, and one of
# zeros aborts right after the window opens; the test cartridges show their
# scene and sound with GENESIS_FORCE_INTERP=1 and a black, next to silent
# window without it (the padded cart.bin of the recipe lands in build/, which
# git ignores); relative paths of input scripts land beside the executable in
# build/release, which git ignores; a crash report goes to last_error.log in
# the current folder; the cost scripts give figures of the program's own
# functions; and the sanitizer pass runs as many of the tests as the README
# says, leaving out the ones it names.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cart="$root/build/release/fixtures/cart.bin"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/caller/roms" "$work/shims"
cp "$cart" "$work/caller/roms/cart.bin"
truncate -s 2097152 "$work/caller/roms/cart.bin"
cd "$work/caller"
export SDL_VIDEODRIVER=dummy SDL_RENDER_DRIVER=software SDL_AUDIODRIVER=dummy

failed=0
problem() {
  echo "[check_run] $1" >&2
  [ $# -lt 2 ] || tail -5 "$2" >&2
  failed=1
}

# run.sh ARGS...: the README's command; its exit status in $rc, its output in
# $work/out and $work/err (with the shell's own line when a signal ended it).
run() {
  rc=0
  : >"$work/err"
  { bash "$root/scripts/run.sh" "$@" >"$work/out" 2>>"$work/err" || rc=$?; } 2>>"$work/err"
}

run roms/cart.bin --benchmark 60
lines=$(wc -l <"$work/out")
if [ "$rc" -ne 0 ] || [ "$lines" -ne 1 ] || ! grep -q '^VORNIC_BENCHMARK {' "$work/out"; then
  problem "expected exit 0 and one benchmark line on standard output, got $rc and $lines lines:" "$work/out"
fi

run roms/missing.bin --max-frames 1
if [ "$rc" -eq 0 ] || ! grep -q "roms/missing.bin" "$work/err"; then
  problem "a missing ROM was accepted, or the error does not name it:" "$work/err"
fi

# From a fresh clone (no build yet) a ROM argument that names no readable
# file is refused before set-up and build, with the program's own message,
# in well under 5 s; neither set-up (dpkg-query, apt-get) nor configure and
# build (cmake, ninja) start. The shims note every call.
mkdir -p "$work/clone/scripts" "$work/unreadable" "$work/fresh_shims"
for tool in dpkg-query apt-get sudo cmake ninja; do
  printf '#!/bin/sh\necho %s >>"%s"\nexit 1\n' "$tool" "$work/fresh_calls" >"$work/fresh_shims/$tool"
  chmod +x "$work/fresh_shims/$tool"
done
cp "$root/scripts/run.sh" "$root/scripts/setup.sh" "$work/clone/scripts/"
printf 'x' >"$work/unreadable/rom.bin"
chmod 000 "$work/unreadable/rom.bin"
fresh_clone() {
  rc=0
  rm -f "$work/fresh_calls"
  local start
  start=$(date +%s%N)
  PATH="$work/fresh_shims:$PATH" bash "$work/clone/scripts/run.sh" "$@" >"$work/out" 2>"$work/err" || rc=$?
  fresh_ms=$((($(date +%s%N) - start) / 1000000))
}
# rom_refused NAME MESSAGE ARGS...: the run ended with status 1 and MESSAGE
# alone, at once, without set-up or build.
rom_refused() {
  local name=$1 message=$2
  shift 2
  fresh_clone "$@"
  if [ "$rc" -ne 1 ] || [ "$(cat "$work/err")" != "$message" ] || [ "$fresh_ms" -ge 5000 ] ||
    [ -s "$work/fresh_calls" ]; then
    problem "from a fresh clone, $name: exit $rc after $fresh_ms ms$( [ -s "$work/fresh_calls" ] &&
      echo ", ran $(tr '\n' ' ' <"$work/fresh_calls")"), expected 1 at once with '$message':" "$work/err"
  fi
}
rom_refused "a missing ROM" "fopen: $PWD/roms/missing.bin: No such file or directory" roms/missing.bin --max-frames 1
fresh_missing_ms=$fresh_ms
rom_refused "a ROM path that is a folder" "ROM path is a directory, not a ROM file: $PWD/roms" --turbo roms
mkfifo "$work/pipe.bin"
rom_refused "a ROM path that is a pipe" "ROM path is not a regular file: $work/pipe.bin" "$work/pipe.bin"
# (root reads any file: the unreadable ROM is refused only for other users)
if [ "$(id -u)" -ne 0 ]; then
  rom_refused "an unreadable ROM" "fopen: $work/unreadable/rom.bin: Permission denied" "$work/unreadable/rom.bin"
fi

# With the build current, the set-up check (dpkg-query), configure and build
# (cmake, ninja) are not even started: the shims note every call.
for tool in dpkg-query cmake ninja; do
  real=$(command -v "$tool" || true)
  printf '#!/bin/sh\necho %s >>"%s"\n%s\n' "$tool" "$work/calls" \
    "${real:+exec \"$real\" \"\$@\"}" >"$work/shims/$tool"
  chmod +x "$work/shims/$tool"
done
rm -f "$work/calls"
PATH="$work/shims:$PATH" run roms/cart.bin --help
if [ -s "$work/calls" ] || [ "$rc" -ne 0 ] || ! grep -q '^Usage: ' "$work/err"; then
  problem "a launch with the build current: exit $rc, ran: $(tr '\n' ' ' <"$work/calls" 2>/dev/null)" "$work/err"
fi
# What such a launch costs, against the program alone (five of each, with
# --help, so that the program ends as soon as it has started).
milliseconds() { echo $(($(date +%s%N) / 1000000)); }
start=$(milliseconds)
for _ in 1 2 3 4 5; do run roms/cart.bin --help; done
launch_ms=$((($(milliseconds) - start) / 5))
start=$(milliseconds)
for _ in 1 2 3 4 5; do "$root/build/release/genesis_runner" roms/cart.bin --help 2>/dev/null || true; done
program_ms=$((($(milliseconds) - start) / 5))

# Without a ROM argument the file dialog asks for one: set-up installs
# zenity, and the ROM it answers with is run (a stand-in answers here, as no
# one is there to choose).
command -v zenity >/dev/null || problem "set-up did not install zenity, the file dialog that asks for the ROM"
mkdir -p "$work/dialog"
printf '#!/bin/sh\necho "$*" >"%s"\necho "%s"\n' "$work/dialog/asked" "$PWD/roms/cart.bin" >"$work/dialog/zenity"
chmod +x "$work/dialog/zenity"
PATH="$work/dialog:$PATH" run --max-frames 1
if [ "$rc" -ne 0 ] || ! grep -q -- "--file-selection" "$work/dialog/asked" 2>/dev/null ||
  ! grep -q '^\[DONE\] 1 frames completed$' "$work/err"; then
  problem "a run without a ROM argument: exit $rc, expected the dialog's ROM to run one frame:" "$work/err"
fi

run --help
if [ "$rc" -ne 0 ] || [ -s "$work/out" ] || ! grep -q '^Usage: ' "$work/err"; then
  problem "--help: exit $rc, expected 0 and the list on standard error:" "$work/err"
fi
for option in $(sed -n 's/^| `\(--[a-z-]*\).*/\1/p' "$root/README.md"); do
  grep -q "^  $option[ =]" "$work/err" || problem "--help does not list the README's $option"
done

# A mistyped option and a number with text after it are each named on a line
# of their own, and the run goes on.
run --max-frame 5 --max-frames 5x roms/cart.bin
if [ "$rc" -ne 0 ] || ! grep -q -- "^unknown option --max-frame ignored" "$work/err" ||
  ! grep -q -- "^--max-frames '5x' read as 5 " "$work/err" || ! grep -q '^\[DONE\] 5 frames completed$' "$work/err"; then
  problem "a mistyped option and a count with text after it: exit $rc, expected 0, a line for each and 5 frames:" \
    "$work/err"
fi

printf 'WAIT 1\nBOGUS 3\n' >script.txt
run roms/cart.bin --max-frames 600 --input-script script.txt
if [ "$rc" -eq 0 ] || ! grep -q "parse error at line 2: BOGUS 3" "$work/err"; then
  problem "an input script with a bad line: exit $rc, expected an error naming the line:" "$work/err"
fi

# While the ROM's identity is unchecked, a wrong image of the right size runs:
# a scrambled one (the same bytes every time) up to its frame limit, with exit
# status 0 and no word about its identity; an image of zeros stops at the
# impossible TRAP.
perl -e 'srand(26); print pack("C*", map { int(rand(256)) } 1 .. 2097152)' >roms/scrambled.bin
run roms/scrambled.bin --max-frames 120
if [ "$rc" -ne 0 ] || ! grep -q '^\[DONE\] 120 frames completed$' "$work/err" || grep -qi "identity" "$work/err"; then
  problem "a scrambled 2 MiB image: exit $rc, expected 0 after 120 frames and no identity message:" "$work/err"
fi
head -c 2097152 /dev/zero >roms/zeros.bin
run roms/zeros.bin --max-frames 120
if [ "$rc" -eq 0 ] || ! grep -q '^\[ILLEGAL\] m68k trap vec=33 ' "$work/err"; then
  problem "a 2 MiB image of zeros: exit $rc, expected the abort on its impossible TRAP:" "$work/err"
fi

# The zeros abort after the window is open, before the frame limit.
if [ "$rc" -ne 134 ] || grep -q '^\[DONE\]' "$work/err" ||
  ! awk '/^\[VIDEO\] window /{w=NR} /^\[ILLEGAL\]/{i=NR} END{exit !(w && i > w)}' "$work/err"; then
  problem "a 2 MiB image of zeros: exit $rc, expected an abort (134) after the window opened:" "$work/err"
fi

# "Without the game": the README's commands, from the repository's folder.
# busy_check reads a run's screenshot and WAV capture: the busy scene and
# both chips, or ("71680 backdrop pixels", every pixel dark) a black picture
# and nearly silent chips.
busy_check="$root/build/release/tests/busy_check"
# cartridge NAME FORCE: 40 frames of $rom with GENESIS_FORCE_INTERP=FORCE
# (empty: off); the screenshot, the capture and busy_check's findings in
# $work/NAME.*.
cartridge() {
  GENESIS_FORCE_INTERP=$2 GENESIS_SCREENSHOT_AT_EXIT="$work/$1.png" run "$rom" --max-frames 40 --turbo \
    --hash-frames 20 --wav "$work/$1.wav"
  cp "$work/err" "$work/$1.err"
  "$busy_check" "$work/$1.png" "$work/$1.wav" >"$work/$1.check" 2>&1 && checked=0 || checked=$?
}
# Every pixel dark and both chips nearly silent in run NAME.
black_and_silent() {
  grep -q '71680 backdrop pixels' "$work/$1.check" && [ "$(grep -c 'is nearly silent' "$work/$1.check")" -eq 2 ]
}
cd "$root"
rom=build/release/fixtures/busy.bin
cartridge busy 1
if [ "$rc" -ne 0 ] || [ "$checked" -ne 0 ]; then
  problem "busy.bin with GENESIS_FORCE_INTERP=1: exit $rc, expected 0 and its scene and sound:" "$work/busy.check"
fi
cartridge busy_plain ""
black_and_silent busy_plain ||
  problem "busy.bin without GENESIS_FORCE_INTERP: expected black and nearly silent:" "$work/busy_plain.check"
cp build/release/fixtures/cart.bin build/cart.bin && truncate -s 2M build/cart.bin
rom=build/cart.bin
cartridge cart 1
hashes=$(sed -n 's/^\[FBHASH\] frame=[0-9]* .*hash=//p' "$work/cart.err" | sort -u | wc -l)
if [ "$rc" -ne 0 ] || grep -q '71680 backdrop pixels' "$work/cart.check" || [ "$hashes" -ne 1 ]; then
  problem "cart.bin padded, with GENESIS_FORCE_INTERP=1: exit $rc, expected a still picture:" "$work/cart.check"
fi
cartridge cart_plain ""
black_and_silent cart_plain ||
  problem "cart.bin without GENESIS_FORCE_INTERP: expected black and nearly silent:" "$work/cart_plain.check"
[ -z "$(git status --porcelain --untracked-files=all 2>/dev/null | grep 'cart\.bin')" ] ||
  problem "the README's cart.bin recipe leaves a file git does not ignore"
cd "$work/caller"

# An input script's relative path lands beside the executable in
# build/release, not in the current folder, and git ignores what lies there.
saved="check_run_$$.bin"
printf 'WAIT 1\nSAVE_STATE %s\nEXIT 0\n' "$saved" >save.txt
run roms/cart.bin --input-script save.txt
if [ "$rc" -ne 0 ] || [ ! -s "$root/build/release/$saved" ] || [ -e "$saved" ]; then
  problem "SAVE_STATE $saved: exit $rc, expected the state in build/release:" "$work/err"
fi
rm -f "$root/build/release/$saved"
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1 &&
  ! git -C "$root" check-ignore -q build/release/native_save_1.bin; then
  problem "git does not ignore build/release/native_save_1.bin"
fi

# A failed input-script assertion writes a crash report to last_error.log in
# the current folder.
[ -e "$root/build/release/last_error.log" ] && beside=1 || beside=0
printf 'WRITE_RAM8 FF0000 55\nASSERT_RAM8 FF0000 AA\n' >assert.txt
run roms/cart.bin --max-frames 30 --input-script assert.txt
if [ "$rc" -ne 3 ] || ! grep -q 'ASSERT_RAM8 \$FF0000 expected \$AA got \$55' last_error.log 2>/dev/null ||
  { [ "$beside" -eq 0 ] && [ -e "$root/build/release/last_error.log" ]; }; then
  problem "a failed assertion: exit $rc, expected 3 and the report in ./last_error.log only:" "$work/err"
fi

# The cost scripts on this Release build give figures of the program's own
# functions: valgrind names them in its profiles (with every function shown
# as "???" insn_cost.sh printed 0.0 and busy_cost.sh's parts were zeros).
insn=$(cd "$root" && bash scripts/insn_cost.sh 2>"$work/cost.err" |
  sed -n 's/^\([0-9.]*\) host instructions per translated 68000 instruction$/\1/p') || true
awk -v x="${insn:-0}" 'BEGIN { exit !(x > 10) }' ||
  problem "insn_cost.sh: expected more than 10 host instructions per translated 68000 instruction, got '$insn':" \
    "$work/cost.err"
(cd "$root" && bash scripts/busy_cost.sh >"$work/busy.cost" 2>"$work/cost.err") || true
for part in sprites layers FM PSG 68000 Z80 rest; do
  grep -qE "^  $part +[1-9][0-9]*$" "$work/busy.cost" ||
    problem "busy_cost.sh does not give the $part part of a frame:" "$work/busy.cost"
done

# The sanitizer pass: the tests the Release build registers, less those
# scripts/test.sh leaves out by label and the two a sanitizer build does not
# register (the Valgrind run and the check of the libraries the program
# loads); each test a label leaves out by name in the README.
count() { ctest --test-dir "$root/build/release" -N "$@" | sed -n 's/^Total Tests: //p'; }
labels=$(sed -n 's/.*ctest --test-dir build\/asan.* -LE "\([^"]*\)".*/\1/p' "$root/scripts/test.sh")
total=$(count)
release_only='^host\.(entry_memcheck|program_loads_no_runtime_library_of_its_own)$'
runs=$((total - $(count -L "$labels") - $(count -R "$release_only")))
grep -q "The sanitizer pass runs $runs of the $total tests\." "$root/README.md" ||
  problem "README: the sanitizer pass runs $runs of the $total tests (\"$labels\" and the Release-only tests left out)"
for name in $(ctest --test-dir "$root/build/release" -N -L timing | sed -n 's/^ *Test *#[0-9]*: //p'); do
  grep -q "\`$name\`" "$root/README.md" || problem "README: the timing test $name is not named"
done

[ "$failed" -eq 0 ] || exit 1
echo "[check_run] run.sh: relative ROM from another folder, one benchmark line, missing ROM named;" \
  "a missing ROM refused from a fresh clone in $fresh_missing_ms ms;" \
  "a launch with the build current runs no set-up, configure or build (run.sh $launch_ms ms," \
  "the program alone $program_ms ms); the file dialog; --help, a mistyped option, script errors, wrong images," \
  "the test cartridges, where saves and crash reports go, the cost scripts' figures and the sanitizer pass's" \
  "$runs of $total tests as the README says" >&2
