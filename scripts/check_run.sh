#!/usr/bin/env bash
# Checks the README's run command and its claims about the program as a
# newcomer meets them: run from another folder with a relative ROM path,
# headless. Standard output holds exactly the benchmark line; a missing ROM is
# named in the error; a launch with the build current runs no set-up check,
# configure or build; --help lists every option of the README's table; a
# mistyped option or an input script that cannot be read ends the program at
# start-up; and a wrong 2 MiB image is run, not refused.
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

# With the build current, the set-up check (dpkg-query), configure and build
# (cmake, ninja) are not even started: the shims note every call.
for tool in dpkg-query cmake ninja; do
  real=$(command -v "$tool" || true)
  printf '#!/bin/sh\necho %s >>"%s"\n%s\n' "$tool" "$work/calls" \
    "${real:+exec \"$real\" \"\$@\"}" >"$work/shims/$tool"
  chmod +x "$work/shims/$tool"
done
rm -f "$work/calls"
start=$(date +%s%N)
PATH="$work/shims:$PATH" run roms/missing.bin
launch_ms=$((($(date +%s%N) - start) / 1000000))
start=$(date +%s%N)
"$root/build/release/genesis_runner" roms/missing.bin 2>/dev/null || true
program_ms=$((($(date +%s%N) - start) / 1000000))
if [ -s "$work/calls" ]; then
  problem "a launch with the build current ran: $(tr '\n' ' ' <"$work/calls")"
fi

run --help
if [ "$rc" -ne 0 ] || [ -s "$work/out" ] || ! grep -q '^Usage: ' "$work/err"; then
  problem "--help: exit $rc, expected 0 and the list on standard error:" "$work/err"
fi
for option in $(sed -n 's/^| `\(--[a-z-]*\).*/\1/p' "$root/README.md"); do
  grep -q "^  $option[ =]" "$work/err" || problem "--help does not list the README's $option"
done

run roms/cart.bin --max-frame 5
if [ "$rc" -ne 2 ] || ! grep -q -- "--max-frame" "$work/err"; then
  problem "a mistyped option: exit $rc, expected 2 and a message naming it:" "$work/err"
fi
run roms/cart.bin --max-frames 5x
if [ "$rc" -ne 2 ] || ! grep -q -- "--max-frames requires a number" "$work/err"; then
  problem "a frame count that is not a number: exit $rc, expected 2 and a message naming the option:" "$work/err"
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

[ "$failed" -eq 0 ] || exit 1
echo "[check_run] run.sh: relative ROM from another folder, one benchmark line, missing ROM named;" \
  "launch with a current build: $((launch_ms - program_ms)) ms before the program ($launch_ms ms in all)," \
  "no set-up, configure or build; --help, option and script errors, wrong images as the README says" >&2
