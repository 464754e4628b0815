# Shared by the real-window tests (sourced, not run): a private Xvfb server,
# the program started in a work folder of its own, its window found, checks
# retried while the program draws at its own pace, and keys sent with xdotool.
#
# The caller sets `dir` (the work folder, emptied by x_start) before use.

program=""
xvfb=""
window=""
failed=()
x_env=()  # more environment for the program (later entries win)

fail() {
  echo "FAIL: $*"
  [ -f "$dir/failed.png" ] && echo "window picture at the first failed check: $dir/failed.png"
  if [ -f "$dir/stderr.txt" ]; then
    echo "--- program stderr (last lines)"
    tail -n 20 "$dir/stderr.txt"
  fi
  exit 1
}

x_cleanup() {
  [ -n "$program" ] && kill "$program" 2>/dev/null && wait "$program" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
}
trap x_cleanup EXIT

# x_start WIDTHxHEIGHT: empties $dir and starts an Xvfb screen of that size as
# DISPLAY (Xvfb picks a free number and writes it to fd 3).
x_start() {
  for tool in Xvfb xdotool; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup.sh installs it)"
  done
  rm -rf "$dir"
  mkdir -p "$dir" || fail "cannot make $dir"
  Xvfb -displayfd 3 -screen 0 "$1x24" -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.txt" &
  xvfb=$!
  for _ in $(seq 100); do
    [ -s "$dir/display" ] && break
    kill -0 "$xvfb" 2>/dev/null || fail "Xvfb ended at start-up: $(cat "$dir/xvfb.txt")"
    sleep 0.1
  done
  [ -s "$dir/display" ] || fail "Xvfb gave no display number within 10 s"
  export DISPLAY=":$(head -n 1 "$dir/display")"
}

# x_begin WIDTHxHEIGHT EXE CARTRIDGE WINDOW_CHECK: the screen, the executable
# and the 2 MiB cartridge (rom.bin) in $dir, and the window's `title`.
x_begin() {
  x_start "$1"
  cp "$2" "$dir/" || fail "cannot copy $2"
  exe_name=$(basename "$2")
  cp "$3" "$dir/rom.bin" && truncate -s 2097152 "$dir/rom.bin" || fail "cannot prepare the cartridge"
  title=$("$4" title) || fail "window_check cannot tell the window title"
}

# x_run_program DRIVER TITLE: starts the program on rom.bin in $dir with the
# renderer DRIVER ("default" lets SDL choose, as it does for a player) and
# sets `window` to its visible window named TITLE once the frame loop runs.
# The synthetic cartridge is not the game the translated code was made from:
# the interpreter runs it, and it draws a still picture.
x_run_program() {
  local renderer_env=(-u SDL_RENDER_DRIVER)
  [ "$1" = software ] && renderer_env=(SDL_RENDER_DRIVER=software)
  rm -f "$dir/stderr.txt"
  (cd "$dir" && exec env -u KVT_SCRIPT -u KVT_TEST_HIDDEN "${renderer_env[@]}" SDL_VIDEODRIVER=x11 \
     SDL_AUDIODRIVER=dummy GENESIS_FORCE_INTERP=1 "${x_env[@]}" "./$exe_name" rom.bin >stdout.txt 2>stderr.txt) &
  program=$!
  # The window appears before the renderer (the OpenGL one may make the
  # window anew), so wait for the frame loop's start before taking its id.
  for _ in $(seq 200); do
    grep -q '^\[pacer\] target frame rate' "$dir/stderr.txt" 2>/dev/null && break
    kill -0 "$program" 2>/dev/null || fail "the program ended at start-up"
    sleep 0.1
  done
  grep -q '^\[pacer\] target frame rate' "$dir/stderr.txt" ||
    fail "the program did not reach its frame loop within 20 s"
  window=$(timeout 20 xdotool search --sync --onlyvisible --name "^$2\$" | tail -n 1)
  [ -n "$window" ] || fail "no visible window named \"$2\" within 20 s"
}

# Escape ends the program; it must end with exit code 0 within 10 s.
x_quit_program() {
  key Escape
  for _ in $(seq 100); do
    kill -0 "$program" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$program" 2>/dev/null && fail "the program did not end within 10 s of Escape"
  wait "$program"
  local rc=$?
  program=""
  [ "$rc" -eq 0 ] || fail "the program ended with exit code $rc"
}

# expect WHAT COMMAND...: runs the check until it passes, for at most 5 s; a
# check that never passes is noted with its report (the first one also keeps
# a picture of the window, when `check` names window_check), and the test
# goes on so that one run shows every check that fails.
expect() {
  local what=$1
  shift
  local out=""
  for _ in $(seq 25); do
    if out=$("$@" 2>&1); then
      echo "$out" | sed "s/^/  /"
      return 0
    fi
    sleep 0.2
  done
  echo "$out" | sed "s/^/  /"
  [ ${#failed[@]} -eq 0 ] && [ -n "${check:-}" ] && "$check" grab "$window" "$dir/failed.png" >/dev/null 2>&1
  failed+=("$what")
  return 1
}

key() {
  xdotool key --window "$window" "$1" || fail "xdotool could not send $1"
}

# Shift+F1 saves slot 1; waits up to 5 s for its thumbnail.
x_save_slot_1() {
  key shift+F1
  for _ in $(seq 50); do
    [ -s "$dir/native_save_1.bin.thumb" ] && return 0
    sleep 0.1
  done
  fail "Shift+F1 wrote no thumbnail for slot 1"
}

# Ends the test: FAIL with the checks that failed, else PASS.
x_finish() {
  [ ${#failed[@]} -eq 0 ] || fail "$(printf '%s; ' "${failed[@]}")see the FAIL lines above"
  echo "PASS"
}
