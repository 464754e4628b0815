#!/usr/bin/env bash
# Set-up, Release build, then the program on the ROM given as the first
# argument. Every argument is passed on; the ROM path and the values of the
# options that name files are made absolute against the caller's directory,
# so relative paths mean what they mean where the command was typed. Set-up
# and build output go to standard error: standard output carries only what
# the program prints there (the benchmark line).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

{
  bash "$root/scripts/setup.sh"
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build "$root/build/release" -j "$(nproc)" --target genesis_runner
} >&2

absolute() {
  case "$1" in
    /*) printf '%s' "$1" ;;
    *) printf '%s/%s' "$PWD" "$1" ;;
  esac
}

# Options followed by a value, and among them the ones whose value is a path.
value_options=(--max-frames --measure-runtime --benchmark --framelog --port --target-fps --snd-dump-frame
  --snd-dump-vint --psg-vol-div --script-start --script-right --mem-write-log --wav --pacing
  --interlace-display --hash-frames --input-script --exec-coverage-out --widescreen)
path_options=(--framelog --wav --input-script --exec-coverage-out)

is_one_of() {
  local word="$1"
  shift
  for w in "$@"; do [ "$w" = "$word" ] && return 0; done
  return 1
}

args=()
while [ $# -gt 0 ]; do
  a="$1"
  shift
  if is_one_of "$a" "${value_options[@]}" && [ $# -gt 0 ]; then
    v="$1"
    shift
    if is_one_of "$a" "${path_options[@]}"; then v="$(absolute "$v")"; fi
    args+=("$a" "$v")
  elif [[ "$a" == -* ]]; then
    args+=("$a")
  else
    args+=("$(absolute "$a")")
  fi
done

exec "$root/build/release/genesis_runner" ${args[@]+"${args[@]}"}
