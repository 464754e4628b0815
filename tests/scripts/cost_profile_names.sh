#!/usr/bin/env bash
# The cost scripts' check of a profile (scripts/reference_rom.sh): a profile
# in which valgrind named no function of the program (every one "???", as
# when it cannot read the program's symbols) stops the script with an error
# instead of giving figures of nothing; one that names them passes. Both of
# valgrind's formats, callgrind's and cachegrind's.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
printf '#!/bin/sh\n' >"$dir/runner"

# callgrind FILE FUNCTION and cachegrind FILE FUNCTION: a profile of one
# function of the runner with 1000 instructions.
callgrind() {
  printf '# callgrind format\nversion: 1\ncreator: callgrind-3.19.0\npositions: line\nevents: Ir\nsummary: 1000\n\n' >"$1"
  printf 'ob=(1) /tmp/run/genesis_runner\nfl=(1) %s\nfn=(1) %s\n0 1000\n' "$3" "$2" >>"$1"
}
cachegrind() {
  printf 'desc: I1 cache: none\ncmd: ./genesis_runner\nevents: Ir\nfl=%s\nfn=%s\n1 1000\nsummary: 1000\n' "$3" "$2" >"$1"
}

failed=0
# expect NAME STATUS FILE: the check of FILE, in a script of its own (it ends
# the script it runs in), ends with STATUS; a refusal names the file.
expect() {
  local rc=0 file=$3
  (
    cd "$root"
    source scripts/reference_rom.sh "$dir/runner"
    profile_names_ours "$file"
  ) >"$dir/out" 2>&1 || rc=$?
  if [ "$rc" -ne "$2" ] || { [ "$2" -ne 0 ] && ! grep -q "$3" "$dir/out"; }; then
    echo "cost_profile_names: $1: exit $rc, expected $2:" >&2
    cat "$dir/out" >&2
    failed=1
  fi
}

callgrind "$dir/callgrind.unnamed" 0x00000000001e1270 '???'
expect "callgrind, nothing named" 1 "$dir/callgrind.unnamed"
callgrind "$dir/callgrind.named" 'glue_run_game_slice()' core/glue_sched.cpp
expect "callgrind, the runner's functions named" 0 "$dir/callgrind.named"
callgrind "$dir/callgrind.translated" 'func_054eb4()' game/funcs_main.cpp
expect "callgrind, a translated function named" 0 "$dir/callgrind.translated"
cachegrind "$dir/cachegrind.unnamed" '???' '???'
expect "cachegrind, nothing named" 1 "$dir/cachegrind.unnamed"
cachegrind "$dir/cachegrind.named" 'z80_run_console(z80_state*, unsigned int)' machine/z80.cpp
expect "cachegrind, the runner's functions named" 0 "$dir/cachegrind.named"
# The C library's names are not the program's.
cachegrind "$dir/cachegrind.libc" '__memset_avx2_unaligned_erms' ./string/memset.S
expect "cachegrind, only the C library named" 1 "$dir/cachegrind.libc"

[ "$failed" -eq 0 ] || exit 1
echo "cost_profile_names: a profile without the program's names stops the cost scripts"
