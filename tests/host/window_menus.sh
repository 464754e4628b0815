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
. "$(dirname "${BASH_SOURCE[0]}")/x_session.sh"

x_begin 1280x1024 "$exe" "$cart" "$check"
x_run_program "$driver" "$title"
renderer=$(sed -n 's/^\[VIDEO\] renderer name=\([^ ]*\).*/\1/p' "$dir/stderr.txt")
echo "window $window, renderer $renderer"
case "$driver:$renderer" in
  default:opengl | default:opengles2 | software:software) ;;
  *) fail "renderer \"$renderer\" is not the one the $driver run is for" ;;
esac

# The menus and the picture, from the game picture to the game picture again.
round() {
  local when=$1
  echo "== $when: game picture"
  expect "$when, game picture" "$check" game "$window" "$dir/frame.raw"
  echo "== $when: SAVE STATES (F7)"
  key F7
  expect "$when, SAVE STATES" "$check" slots "$window" "$dir" "$dir/frame.raw"
  key Escape
  expect "$when, game picture after SAVE STATES" "$check" game "$window" "$dir/frame.raw"
  echo "== $when: REWIND (F8)"
  key F8
  expect "$when, REWIND" "$check" rewind "$window" "$dir/frame.raw"
  key Escape
  expect "$when, game picture after REWIND" "$check" game "$window" "$dir/frame.raw"
}

# The still picture, read back once it has something to show; it is the
# reference for every later check.
echo "== the first picture"
expect "first game picture" "$check" game "$window" "$dir/frame.raw" || fail "no still game picture to compare with"
# Slot 1 saved from that picture; then the rewind ring's newest snapshots all
# hold it too.
x_save_slot_1
sleep 1

round "before any fullscreen switch"
key F11
sleep 0.5
key F11
sleep 0.5
round "after a fullscreen round trip"

x_quit_program
x_finish
