#!/usr/bin/env bash
# The window's size in a real X window on a small desktop (its own 1280x720
# Xvfb screen): a window_scale too big for it starts at the largest scale
# that fits, says so, and lies wholly on the screen; at window_scale 1 the
# window grows to the menus' size while SAVE STATES is open, the menu is
# drawn one canvas pixel to one window pixel, and the window shrinks back
# when it closes; Ctrl+F7 and Ctrl+F8 load slots 7 and 8 and open no menu.
#
#   window_sizes.sh EXE CARTRIDGE WINDOW_CHECK WORK_DIR default|software
set -u

exe=$1 cart=$2 check=$3 dir=$4 driver=$5
. "$(dirname "${BASH_SOURCE[0]}")/x_session.sh"

x_begin 1280x720 "$exe" "$cart" "$check"

# geometry_is W H: the window is W x H and lies inside the 1280 x 720 screen.
geometry_is() {
  local WINDOW X Y WIDTH HEIGHT SCREEN
  eval "$(xdotool getwindowgeometry --shell "$window")"
  echo "window at ($X,$Y) ${WIDTH}x${HEIGHT}"
  [ "$WIDTH" -eq "$1" ] && [ "$HEIGHT" -eq "$2" ] && [ "$X" -ge 0 ] && [ "$Y" -ge 0 ] &&
    [ $((X + WIDTH)) -le 1280 ] && [ $((Y + HEIGHT)) -le 720 ]
}

echo "== window_scale 6 on a 1280x720 screen"
printf '[video]\nwindow_scale = 6\n' >"$dir/settings.ini"
x_run_program "$driver" "$title"
grep -q "^\[VIDEO\] window_scale 6 does not fit the desktop's usable area 1280x720; scale 3$" "$dir/stderr.txt" ||
  failed+=("no line saying that scale 6 was reduced to 3")
grep -q '^\[VIDEO\] window 960x672 (4:3)$' "$dir/stderr.txt" || failed+=("the window is not made 960x672")
expect "the window at scale 3, on the screen" geometry_is 960 672
x_quit_program

echo "== window_scale 1: SAVE STATES at the menu's size"
printf '[video]\nwindow_scale = 1\n' >"$dir/settings.ini"
x_run_program "$driver" "$title"
grep -q "does not fit" "$dir/stderr.txt" && failed+=("scale 1 was said not to fit")
expect "the window at scale 1" geometry_is 320 224
key F7
expect "the window grown for SAVE STATES" geometry_is 640 448
expect "SAVE STATES drawn one to one" "$check" slots "$window" "$dir" -
key Escape
expect "the window back at scale 1" geometry_is 320 224

# Ctrl+F7 and Ctrl+F8 load slots 7 and 8 (F7 and F8 alone open the menus).
echo "== Shift+F7 / Shift+F8 save slots 7 and 8, Ctrl+F7 / Ctrl+F8 load them"
stderr_has() { grep -m 1 "$1" "$dir/stderr.txt"; }
for slot in 7 8; do
  key "shift+F$slot"
  expect "Shift+F$slot saves slot $slot" stderr_has "^\[SAVE\] saved .*/native_save_$slot\.bin$"
  key "ctrl+F$slot"
  expect "Ctrl+F$slot loads slot $slot" stderr_has "^\[LOAD\] loaded .*/native_save_$slot\.bin$"
done
expect "no menu opened: the window stays at scale 1" geometry_is 320 224
x_quit_program

x_finish
