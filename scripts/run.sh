#!/usr/bin/env bash
# Set-up, Release build, then the program on the ROM given as the first
# argument; a ROM argument that names no readable file ends it at once,
# before set-up and build. Every argument is passed on; the ROM path and the values of the
# options that name files are made absolute against the caller's directory,
# so relative paths mean what they mean where the command was typed. Set-up
# and build output go to standard error: standard output carries only what
# the program prints there (the benchmark line).
#
# A build that is current starts at once: when no file of the source tree and
# no build setting has changed since the last launch found it current, the
# set-up check, configure and build are all skipped. After a change, ninja
# alone brings the build up to date (it configures again itself when a CMake
# file changed); only when there is no build yet, or ninja fails, does the
# whole set-up, configure and build run. Configure takes the Release preset of
# CMakePresets.json, as scripts/test.sh does, so that the two share one build
# tree without rebuilding; only the program is built here, the tests are
# built by scripts/test.sh or one at a time (CONTRIBUTING.md).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/release"
exe="$build/genesis_runner"
stamp="$build/run_sh.stamp"

unchanged_since_stamp() {
  [ -x "$exe" ] && [ -f "$stamp" ] && [ -f "$build/build.ninja" ] && [ -f "$build/CMakeCache.txt" ] || return 1
  [ -z "$(find "$root" "$build/CMakeCache.txt" "$build/build.ninja" \( -path "$root/build" -o -path "$root/.git" \) \
    -prune -o -newer "$stamp" -print -quit)" ]
}

# The stamp is taken before the build, so that a file changed while it runs
# counts as a change at the next launch.
build_current() {
  [ -f "$build/build.ninja" ] && command -v ninja >/dev/null || return 1
  touch "$stamp.new"
  ninja -C "$build" genesis_runner >&2 && mv "$stamp.new" "$stamp"
}

# The argument made absolute, in $absolute (no subshell per argument).
absolute() {
  case "$1" in
    /*) absolute=$1 ;;
    *) absolute="$PWD/$1" ;;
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
rom=
while [ $# -gt 0 ]; do
  a="$1"
  shift
  if is_one_of "$a" "${value_options[@]}" && [ $# -gt 0 ]; then
    v="$1"
    shift
    if is_one_of "$a" "${path_options[@]}"; then
      absolute "$v"
      v=$absolute
    fi
    args+=("$a" "$v")
  elif [[ "$a" == -* ]]; then
    args+=("$a")
  else
    absolute "$a"
    args+=("$absolute")
    rom=$absolute  # the last one counts
  fi
done

# The ROM argument must name a readable file before anything is set up or
# built: a mistyped path is refused at once, with the program's own message
# and exit status, not after a first build of minutes. (Without one the
# program asks for it with a file dialog.)
if [ -n "$rom" ]; then
  if [ -d "$rom" ]; then
    echo "ROM path is a directory, not a ROM file: $rom" >&2
    exit 1
  elif [ -e "$rom" ] && [ ! -f "$rom" ]; then
    echo "ROM path is not a regular file: $rom" >&2
    exit 1
  elif ! reason=$({ : <"$rom"; } 2>&1); then
    # The shell's message ends with the system's reason.
    echo "fopen: $rom: ${reason##*: }" >&2
    exit 1
  fi
fi

if ! unchanged_since_stamp && ! build_current; then
  mkdir -p "$build"
  touch "$stamp.new"
  {
    bash "$root/scripts/setup.sh"
    (cd "$root" && cmake --preset release)
    cmake --build "$build" -j "$(nproc)" --target genesis_runner
  } >&2
  mv "$stamp.new" "$stamp"
fi

exec "$exe" ${args[@]+"${args[@]}"}
