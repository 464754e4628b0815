#!/usr/bin/env bash
# The program in a real X window (its own Xvfb server): the game picture, a
# slot saved with Shift+F1, SAVE STATES (F7) with that slot's thumbnail, and
# REWIND (F8), each captured and compared with the picture the menus and the
# frame loop should put there; then all of it again after a fullscreen round
# trip (F11 twice).
#
#   window_menus.sh EXE CARTRIDGE WINDOW_CHECK WORK_DIR default|software
#
# "default" lets SDL choose the renderer as it does for a player (on a machine
# without a GPU, OpenGL through Mesa's software rasteriser); "software" forces
# SDL's software renderer. WORK_DIR is emptied first and keeps the run's files
# and, after a failure, a PNG of the window.
set -u

exe=$1 cart=$2 check=$3 dir=$4 driver=$5

fail() {
  echo "FAIL: $*"
  [ -f "$dir/failed.png" ] && echo "window picture at the first failed check: $dir/failed.png"
  if [ -f "$dir/stderr.txt" ]; then
    echo "--- program stderr (last lines)"
    tail -n 20 "$dir/stderr.txt"
  fi
  exit 1
}

for tool in Xvfb xdotool; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup.sh installs it)"
done

rm -rf "$dir"
mkdir -p "$dir" || fail "cannot make $dir"

program=""
xvfb=""
cleanup() {
  [ -n "$program" ] && kill "$program" 2>/dev/null && wait "$program" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
}
trap cleanup EXIT

# A display of our own: Xvfb picks a free number and writes it to fd 3.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.txt" &
xvfb=$!
for _ in $(seq 100); do
  [ -s "$dir/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || fail "Xvfb ended at start-up: $(cat "$dir/xvfb.txt")"
  sleep 0.1
done
[ -s "$dir/display" ] || fail "Xvfb gave no display number within 10 s"
export DISPLAY=":$(head -n 1 "$dir/display")"

cp "$exe" "$dir/" || fail "cannot copy $exe"
cp "$cart" "$dir/rom.bin" && truncate -s 2097152 "$dir/rom.bin" || fail "cannot prepare the cartridge"
title=$("$check" title) || fail "window_check cannot tell the window title"

# The synthetic cartridge is not the game the translated code was made from:
# the interpreter runs it, and it draws a still picture.
renderer_env=(-u SDL_RENDER_DRIVER)
[ "$driver" = software ] && renderer_env=(SDL_RENDER_DRIVER=software)
(cd "$dir" && exec env -u KVT_SCRIPT -u KVT_TEST_HIDDEN "${renderer_env[@]}" SDL_VIDEODRIVER=x11 \
   SDL_AUDIODRIVER=dummy GENESIS_FORCE_INTERP=1 "./$(basename "$exe")" rom.bin >stdout.txt 2>stderr.txt) &
program=$!

# The window appears before the renderer (the OpenGL one may make the window
# anew), so wait for the frame loop's start before taking its id.
for _ in $(seq 200); do
  grep -q '^\[pacer\] target frame rate' "$dir/stderr.txt" 2>/dev/null && break
  kill -0 "$program" 2>/dev/null || fail "the program ended at start-up"
  sleep 0.1
done
grep -q '^\[pacer\] target frame rate' "$dir/stderr.txt" || fail "the program did not reach its frame loop within 20 s"
window=$(timeout 20 xdotool search --sync --onlyvisible --name "^$title\$" | tail -n 1)
[ -n "$window" ] || fail "no visible window named \"$title\" within 20 s"
renderer=$(sed -n 's/^\[VIDEO\] renderer name=\([^ ]*\).*/\1/p' "$dir/stderr.txt")
echo "window $window, renderer $renderer"
case "$driver:$renderer" in
  default:opengl | default:opengles2 | software:software) ;;
  *) fail "renderer \"$renderer\" is not the one the $driver run is for" ;;
esac

# Runs one window_check until it passes (the program draws at its own pace),
# for at most 5 s; a check that never passes is noted with its report, and
# the test goes on so that one run shows every check that fails.
failed=()
expect() {
  local what=$1
  shift
  local out=""
  for _ in $(seq 25); do
    if out=$("$check" "$@" 2>&1); then
      echo "$out" | sed "s/^/  /"
      return 0
    fi
    sleep 0.2
  done
  echo "$out" | sed "s/^/  /"
  [ ${#failed[@]} -eq 0 ] && "$check" grab "$window" "$dir/failed.png" >/dev/null 2>&1
  failed+=("$what")
  return 1
}

key() {
  xdotool key --window "$window" "$1" || fail "xdotool could not send $1"
}

# The menus and the picture, from the game picture to the game picture again.
round() {
  local when=$1
  echo "== $when: game picture"
  expect "$when, game picture" game "$window" "$dir/frame.raw"
  echo "== $when: SAVE STATES (F7)"
  key F7
  expect "$when, SAVE STATES" slots "$window" "$dir" "$dir/frame.raw"
  key Escape
  expect "$when, game picture after SAVE STATES" game "$window" "$dir/frame.raw"
  echo "== $when: REWIND (F8)"
  key F8
  expect "$when, REWIND" rewind "$window" "$dir/frame.raw"
  key Escape
  expect "$when, game picture after REWIND" game "$window" "$dir/frame.raw"
}

# The still picture, read back once it has something to show; it is the
# reference for every later check.
echo "== the first picture"
expect "first game picture" game "$window" "$dir/frame.raw" || fail "no still game picture to compare with"
# Slot 1 saved from that picture; then the rewind ring's newest snapshots all
# hold it too.
key shift+F1
for _ in $(seq 50); do
  [ -s "$dir/native_save_1.bin.thumb" ] && break
  sleep 0.1
done
[ -s "$dir/native_save_1.bin.thumb" ] || fail "Shift+F1 wrote no thumbnail for slot 1"
sleep 1

round "before any fullscreen switch"
key F11
sleep 0.5
key F11
sleep 0.5
round "after a fullscreen round trip"

[ ${#failed[@]} -eq 0 ] || fail "$(printf '%s; ' "${failed[@]}")see the FAIL lines above"
key Escape
for _ in $(seq 100); do
  kill -0 "$program" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$program" 2>/dev/null && fail "the program did not end within 10 s of Escape"
wait "$program"
rc=$?
program=""
[ "$rc" -eq 0 ] || fail "the program ended with exit code $rc"
echo "PASS"
