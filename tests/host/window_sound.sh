#!/usr/bin/env bash
# What the player hears where the program stops the sound, in a real X window
# (its own Xvfb server) on the busy cartridge, whose FM and PSG never fall
# silent: slot 1 saved (Shift+F1) and loaded (F1), fast-forward (Tab held),
# SAVE STATES (F7, then Escape) and REWIND (F8, then Return on the newest
# snapshot). SDL's disk driver records what the audio device plays, and
# sound_check finds the four stretches of silence, each entered through a
# fade-out and left through a fade-in. The slot load's lasts no longer than
# the bridge's refill: its 200 ms pre-roll, which the device starts to play
# at its next block of 1024 frames (21.3 ms).
#
#   window_sound.sh EXE CARTRIDGE WINDOW_CHECK SOUND_CHECK WORK_DIR
#
# WORK_DIR is emptied first and keeps the run's files (sound.raw is the
# recording).
set -u

exe=$1 cart=$2 check=$3 sound_check=$4 dir=$5
. "$(dirname "${BASH_SOURCE[0]}")/x_session.sh"

x_begin 1280x1024 "$exe" "$cart" "$check"
x_env=(SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=sound.raw)
x_run_program software "$title"

# hold KEY SECONDS: the key down for that long.
hold() {
  xdotool keydown --window "$window" "$1" || fail "xdotool could not press $1"
  sleep "$2"
  xdotool keyup --window "$window" "$1" || fail "xdotool could not release $1"
}

sleep 1.5
echo "== slot 1 saved, then loaded"
x_save_slot_1
sleep 1
key F1
sleep 1.5
echo "== fast-forward"
hold Tab 1
sleep 1.5
echo "== SAVE STATES"
key F7
sleep 0.7
key Escape
sleep 1.5
echo "== REWIND"
key F8
sleep 0.7
key Return
sleep 1.5

x_quit_program
grep -q '^\[LOAD\] loaded .*native_save_1\.bin$' "$dir/stderr.txt" || failed+=("F1 loaded no slot")
"$sound_check" "$dir/sound.raw" 4 221 || failed+=("the sound")
x_finish
