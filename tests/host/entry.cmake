# End-to-end runs of the built program on the synthetic cartridge, headless:
# each is registered with entry_run (tests/support/entry_run.cmake), which
# also performs it.

add_executable(loop_driver ${CMAKE_CURRENT_LIST_DIR}/loop_driver.cpp)
add_executable(flood_driver ${CMAKE_CURRENT_LIST_DIR}/flood_driver.cpp)

function(entry_register_runs)
  if(NOT TARGET genesis_runner)
    return()
  endif()
  add_dependencies(genesis_runner frame_cartridge)
  # The benchmark line is the only output on stdout, with the run's figures.
  entry_run(benchmark 0 "--benchmark|90|rom.bin"
    "VORNIC_BENCHMARK_RENDERER name=[^ ]+ vsync=[01]\n.*\\[DONE\\] 90 frames completed\n"
    STDOUT "^VORNIC_BENCHMARK {\"game\":\"[^\"]+\",\"frames\":90,\"seconds\":[0-9.]+,.*\"workload_scope\":\"uncapped-core\",\"requested_frames\":90,\"complete\":true,\"audio_flushes\":0,.*\"audio_overflow_drops\":0}\n$")
  # A normal hidden run with presentation and pacing, ended by the frame limit.
  entry_run(max_frames 0 "--max-frames|12|--target-fps|600|rom.bin"
    "\\[VIDEO\\] renderer name=.*\\[pacer\\] target frame rate: 600.0000 fps.*\\[session\\] loop ended: running=1 frame=12\n\\[DONE\\] 12 frames completed\n")
  # settings.ini beside the executable sizes the window and asks for widescreen
  # margins (the game's profile is not widescreen-capable, so the window stays
  # 4:3); the screenshot at exit is a PNG of the frame the hashes describe.
  entry_run(settings_and_exit_screenshot 0 "--max-frames|6|--target-fps|600|--hash-frames|6|rom.bin"
    "\\[VIDEO-WIDESCREEN\\] requested ON \\(4 cells/side, black bars\\).*\\[VIDEO\\] window 960x672 \\(4:3\\)\n.*\\[FBHASH\\] frame=6 w=320 h=224 hash=0x[0-9A-F]+\n.*\\[SCREENSHOT\\] wrote [^\n]*/exit\\.png\n\\[DONE\\] 6 frames completed\n"
    SETTINGS "[video]|window_scale = 3|widescreen = 1|widescreen_cells = 4"
    ENV "GENESIS_SCREENSHOT_AT_EXIT=exit.png"
    PNG "exit.png|320|224")
  # At 10 frames a second the pacer's wait fills each paced host frame, and the
  # timing record books it in the last phase (pacer); the reserved third stays 0.
  # Any frame after the first may show it, and a late one may wait up to a
  # second: on a busy machine a slow start can leave the pacer no wait in
  # the next frames, or a longer one, which it then catches up on; ten
  # frames give it room to settle.
  entry_run(host_timing_phases 0 "--max-frames|10|--target-fps|10|rom.bin"
    "\\[HOST-HITCH\\] frame=[1-9] total_us=[0-9]+ phase_us=[0-9]+,[0-9]+,0,[0-9]+,[0-9]+,[0-9]+,[0-9]+,[0-9]+,([5-9]|[1-9][0-9])[0-9][0-9][0-9][0-9] "
    ENV "GENESIS_HOST_TIMING_DUMP=1")
  # It measures wall-clock waits: the sanitizer pass leaves it out.
  set_tests_properties(host.entry_host_timing_phases PROPERTIES LABELS timing)
  # Without settings.ini the defaults hold: scale 2, no widescreen request.
  entry_run(default_settings 0 "--max-frames|2|--target-fps|600|rom.bin"
    "^(.*\n)?\\[VIDEO\\] window 640x448 \\(4:3\\)\n")
  # An input script's requests are served after its step: a RAM dump and a
  # screenshot beside the executable, then its EXIT code ends the process at
  # once (no "[DONE]" line, no shutdown reports).
  entry_run(input_script_requests 7 "--max-frames|20|--input-script|script.txt|rom.bin"
    "\\[RAMDUMP\\] wrote [^\n]*/ram\\.bin\n\\[SCREENSHOT\\] wrote [^\n]*/shot\\.png\n\\[input_script\\] exiting per script directive \\(code=7\\)\n$"
    SCRIPT "WAIT 3|SCREENSHOT shot.png|DUMP_RAM ram.bin|EXIT 7"
    PNG "shot.png|320|224")
  # A save, dump or screenshot that fails says why, with the system's reason.
  # A script's names are held to a debug client's rules: one that leads out
  # of the executable's folder is refused. A save, dump or screenshot that is
  # refused or fails ends the run with exit status 1 and its line; the
  # requests after it in that step are not carried out, battery RAM is kept
  # as at an EXIT. Each of them used to be passed over, the run going on to
  # exit 0 (or the script's EXIT code) as if the file were written.
  entry_run(input_script_names_stay_in_the_folder 1 "--max-frames|20|--input-script|script.txt|rom.bin"
    "\\[input_script\\] SCREENSHOT refused \\(path must not contain a '\\.\\.' part\\): \\.\\./escape\\.png\n\\[input_script\\] exiting: SCREENSHOT failed \\(code=1\\)\n$"
    SCRIPT "WAIT 2|SCREENSHOT ../escape.png|WAIT 1|EXIT 5")
  entry_run(input_script_refused_save_ends_the_run 1 "--max-frames|20|--input-script|script.txt|rom.bin"
    "\\[input_script\\] SAVE_STATE refused \\(path must be relative\\): /tmp/x\\.bin\n\\[input_script\\] exiting: SAVE_STATE failed \\(code=1\\)\n$"
    SCRIPT "WAIT 2|SCREENSHOT shot.png|SAVE_STATE /tmp/x.bin|WAIT 1|EXIT 0"
    CHECK "sh|-c|test ! -e shot.png")
  entry_run(input_script_refused_dump_ends_the_run 1 "--max-frames|20|--input-script|script.txt|rom.bin"
    "\\[input_script\\] DUMP_VRAM refused \\(path names one of the runner's own files\\): settings\\.ini\n\\[input_script\\] exiting: DUMP_VRAM failed \\(code=1\\)\n$"
    SETTINGS "[video]|window_scale = 2"
    SCRIPT "WAIT 2|DUMP_VRAM settings.ini|EXIT 0")
  entry_run(input_script_failed_dump_ends_the_run 1 "--max-frames|20|--input-script|script.txt|rom.bin"
    "\\[RAMDUMP\\] failed to open [^\n]*/none/ram\\.bin: No such file or directory\n\\[input_script\\] exiting: DUMP_RAM failed \\(code=1\\)\n$"
    SCRIPT "WAIT 2|DUMP_RAM none/ram.bin|EXIT 0")
  entry_run(input_script_failed_save_ends_the_run 1 "--max-frames|20|--input-script|script.txt|rom.bin"
    "\\[SAVE\\] failed to open [^\n]*/none/state\\.bin: No such file or directory\n\\[input_script\\] exiting: SAVE_STATE failed \\(code=1\\)\n$"
    SCRIPT "WAIT 2|SAVE_STATE none/state.bin|EXIT 0")
  # A WAV capture that cannot start says why; the run goes on without it.
  entry_run(wav_failure_says_why 0 "--max-frames|2|--wav|none/cap.wav|rom.bin"
    "\\[WAV\\] failed to open none/cap\\.wav: No such file or directory\n.*\\[DONE\\] 2 frames completed\n")
  # EXIT ends a WAV capture with its final size, as every other end of the
  # program does (the capture used to be left open).
  entry_run(input_script_exit_ends_the_capture 0 "--max-frames|20|--wav|cap.wav|--input-script|script.txt|rom.bin"
    "\\[input_script\\] exiting per script directive \\(code=0\\)\n\\[audio\\] WAV capture stopped: [1-9][0-9]* bytes\n$"
    SCRIPT "WAIT 3|EXIT 0")
  # Start-up removes the temporaries killed saves left beside the program
  # (each named), and nothing else.
  entry_run(stale_temporaries_removed 0 "--max-frames|2|--target-fps|600|rom.bin"
    "\\[files\\] removed stale temporary [^\n]*/native_save_1\\.bin\\.k3x9a0\\.tmp \\(5 B, left by a save that did not finish\\)\n"
    BATTERY FILES "native_save_1.bin.k3x9a0.tmp|rom.srm.ab12cd.tmp|dispatch_misses.toml.zz0011.tmp|notes.ab12cd.tmp"
    CHECK "sh|-c|test ! -e native_save_1.bin.k3x9a0.tmp && test ! -e rom.srm.ab12cd.tmp && test ! -e dispatch_misses.toml.zz0011.tmp && test -e notes.ab12cd.tmp")
  # Without a display SDL falls back to a video driver that shows nothing:
  # when nobody asked for it (SDL_VIDEODRIVER not set) the run stops at
  # start-up and says how to run headless (it used to play on unseen); a
  # benchmark needs no window and runs.
  entry_run(no_display 1 "--max-frames|2|rom.bin"
    "\\[VIDEO\\] no display found \\(SDL fell back to its '(offscreen|dummy)' video driver, which shows nothing\\); to run without a window, set SDL_VIDEODRIVER=dummy SDL_RENDER_DRIVER=software SDL_AUDIODRIVER=dummy, or run --benchmark N\n$"
    ENV "--unset=SDL_VIDEODRIVER|--unset=DISPLAY|--unset=WAYLAND_DISPLAY")
  entry_run(no_display_benchmark 0 "--benchmark|2|rom.bin" "\\[DONE\\] 2 frames completed\n"
    ENV "--unset=SDL_VIDEODRIVER|--unset=DISPLAY|--unset=WAYLAND_DISPLAY"
    STDOUT "^VORNIC_BENCHMARK {")
  # A sound system that cannot start (a driver that is not there) no longer
  # stops the start-up: SDL starts without audio, says so, and the game runs
  # silent.
  entry_run(no_sound_system 0 "--max-frames|3|rom.bin"
    "^\\[audio\\] SDL_Init with audio: [^\n]+; started without sound, the game runs silent\n.*\\[DONE\\] 3 frames completed\n"
    ENV "SDL_AUDIODRIVER=no-such-driver")
  # A temporary whose tag carries the check this program's writes give it
  # is one of its own whatever the name (a state saved under a debug
  # client's name), and goes too; one of that name without the check stays.
  entry_run(marked_temporaries_removed 0 "--max-frames|2|--target-fps|600|rom.bin"
    "\\[files\\] removed stale temporary [^\n]*/tcp_save\\.bin\\.q7m28n\\.tmp \\(5 B, left by a save that did not finish\\)\n"
    FILES "tcp_save.bin.q7m28n.tmp|tcp_save.bin.q7m2zz.tmp"
    CHECK "sh|-c|test ! -e tcp_save.bin.q7m28n.tmp && test -e tcp_save.bin.q7m2zz.tmp")
  entry_run(missing_rom 1 "nothing.bin" "^fopen: nothing.bin: No such file or directory\n$")
  entry_run(rom_is_directory 1 "." "^ROM path is a directory, not a ROM file: \\.\n$")
  # Battery RAM written in the frame that ends with EXIT reaches its file
  # (the script enables the window at $A130F1, then writes one byte).
  entry_run(exit_flushes_battery_ram 0 "--max-frames|20|--input-script|script.txt|rom.bin"
    "\\[SRAM\\] flushed 16384 bytes to [^\n]*/rom\\.srm\n$"
    SCRIPT "WAIT 3|WRITE_RAM8 0xA130F1 1|WRITE_RAM8 0x200001 0x5A|EXIT 0"
    BATTERY
    BYTES "rom.srm|0|005a00"
    CHECK "sh|-c|test ! -e rom.srm.lock")
  # A failed assertion ends the run with status 3 after its crash report, and
  # battery RAM changed since its last write (here two frames before, too soon
  # for the quiet-frame rule) reaches its file on the way out: it used to be
  # lost with the process, only the lock going.
  entry_run(failed_assertion_keeps_battery_ram 3 "--max-frames|20|--input-script|script.txt|rom.bin"
    "input_script line 5: ASSERT_RAM8 \\$FF0100 expected \\$EE got \\$[0-9A-F][0-9A-F].*\\[SRAM\\] flushed 16384 bytes to [^\n]*/rom\\.srm\n$"
    SCRIPT "WAIT 3|WRITE_RAM8 0xA130F1 1|WRITE_RAM8 0x200001 0x5A|WAIT 2|ASSERT_RAM8 0xFF0100 0xEE"
    BATTERY
    BYTES "rom.srm|0|005a00"
    CHECK "sh|-c|test ! -e rom.srm.lock")
  # Without EXIT the change is written once it has stood for 30 frames, during
  # play, and not again at the end. Either way the lock file goes with the
  # session (it used to stay).
  entry_run(battery_ram_quiet_flush 0 "--max-frames|50|--input-script|script.txt|rom.bin"
    "\\[SRAM\\] flushed 16384 bytes to [^\n]*/rom\\.srm\n\\[session\\] loop ended: running=1 frame=50\n\\[DONE\\] 50 frames completed\n\\[INTERP\\][^\n]*\n\\[rewind\\] shutdown[^\n]*\n$"
    SCRIPT "WAIT 3|WRITE_RAM8 0xA130F1 1|WRITE_RAM16 0x200000 0x1234"
    BATTERY
    BYTES "rom.srm|0|123400"
    CHECK "sh|-c|test -e rom.srm && test ! -e rom.srm.lock")
  # Every library the program loads costs each start its loading and
  # binding: it needs none of its own beside SDL and the C library (the C++
  # runtime is inside it, and xxHash and Boost.Context wherever their static
  # archives were found). Sanitizer builds keep the shared C++ runtime, which
  # their own runtime works with.
  if(NOT GENESIS_SANITIZE)
    genesis_require_program(ENTRY_READELF readelf binutils)
    set(own_libraries "libstdc[+][+]|libgcc_s")
    if(GENESIS_XXHASH_ARCHIVE)
      string(APPEND own_libraries "|libxxhash")
    endif()
    if(GENESIS_BOOST_CONTEXT_ARCHIVE)
      string(APPEND own_libraries "|libboost")
    endif()
    add_test(NAME host.program_loads_no_runtime_library_of_its_own
      COMMAND sh -c "needed=$(${ENTRY_READELF} -d \"$0\" | grep NEEDED) && echo \"$needed\" | grep -q libSDL2 && ! echo \"$needed\" | grep -E '${own_libraries}'"
        $<TARGET_FILE:genesis_runner>)
  endif()
  # A short session under Valgrind's memcheck with rewind on (the default), so
  # that snapshots of the suspended game fiber are taken, and a state saved
  # and loaded back; the script's EXIT ends it without shutdown. Any error,
  # definite or possible leak fails the run; memcheck.supp holds the reports
  # that come from SDL's own allocations. Sanitizer builds cannot run under
  # Valgrind.
  if(NOT GENESIS_SANITIZE)
    genesis_require_program(ENTRY_VALGRIND valgrind valgrind)
    entry_run(memcheck 0 "--max-frames|120|--target-fps|600|--input-script|script.txt|rom.bin"
      "\\[rewind\\] snapshot size [0-9]+ bytes.*\\[LOAD\\] loaded [^\n]*/mc_state\\.bin\n.*\\[input_script\\] exiting per script directive \\(code=0\\)\n.*ERROR SUMMARY: 0 errors from 0 contexts"
      SCRIPT "WAIT 20|PRESS START 2|SAVE_STATE mc_state.bin|WAIT 20|LOAD_STATE mc_state.bin|WAIT 20|HOLD A|WAIT 10|EXIT 0"
      WRAP "${ENTRY_VALGRIND}|--error-exitcode=1|--leak-check=full|--errors-for-leak-kinds=definite,possible|--suppressions=${CMAKE_SOURCE_DIR}/tests/host/memcheck.supp")
  endif()
  entry_run(wrong_size 1 "small.bin"
    "ROM identity mismatch for [^:]+: size=[0-9]+, expected=2097152. Refusing to execute address-specific recompiled code.\n")
  entry_run(option_error 2 "rom.bin|--benchmark|0" "^--benchmark requires a positive frame count\n$")
  # A mistyped option, a value option standing last and a number with text
  # after it are each reported on a line of their own and the run goes on
  # (they used to end the program with exit status 2, so that a launcher
  # passing a flag of its own got no run); --help lists the options and ends.
  entry_run(unknown_option 0 "--max-frame|5|--max-frames|2|rom.bin"
    "^unknown option --max-frame ignored \\(--help lists the options\\)\n.*\\[DONE\\] 2 frames completed\n")
  entry_run(missing_value 0 "--turbo|--max-frames|3|rom.bin|--max-frames"
    "^--max-frames at the end has no value; ignored\n.*\\[DONE\\] 3 frames completed\n")
  entry_run(number_read_in_part 0 "--max-frames|4x|rom.bin"
    "^--max-frames '4x' read as 4 \\(the text after the number ignored\\)\n.*\\[DONE\\] 4 frames completed\n")
  entry_run(help 0 "rom.bin|--help" "^Usage: [^\n]*genesis_runner \\[options\\] <rom.bin>\n(  --[^\n]+\n)+$")
  # A script that cannot be opened or parsed ends the run at start-up.
  entry_run(input_script_missing 1 "--max-frames|20|--input-script|none.txt|rom.bin"
    "^input_script: cannot open 'none.txt'\n$")
  entry_run(input_script_parse_error 1 "--max-frames|20|--input-script|script.txt|rom.bin"
    "^input_script: parse error at line 2: BOGUS 3\n$"
    SCRIPT "WAIT 1|BOGUS 3")
  entry_run(measure_combination 2 "--measure-runtime|10|--turbo|rom.bin"
    "^--measure-runtime cannot combine with --benchmark, --turbo or --max-frames\n$")
  # A frame rate above 0 but outside 1..1000 is ignored with a line (0.001
  # used to freeze the program in one endless sleep); in debug.ini it keeps
  # the default with a line (1e-9 froze it the same way).
  entry_run(target_fps_out_of_range 0 "--max-frames|3|--target-fps|0.001|rom.bin"
    "^--target-fps '0\\.001' ignored \\(not from 1 to 1000\\)\n.*\\[pacer\\] target frame rate: 59\\.9401 fps\n.*\\[DONE\\] 3 frames completed\n")
  # --target-fps 0, or below, is the rate not given: the default pace (-5
  # used to end the program as an option error).
  entry_run(target_fps_zero_is_the_default 0 "--max-frames|3|--target-fps|0|rom.bin"
    "\\[pacer\\] target frame rate: 59\\.9401 fps\n.*\\[DONE\\] 3 frames completed\n")
  entry_run(target_fps_negative_is_the_default 0 "--max-frames|3|--target-fps|-5|rom.bin"
    "^\\[[^\n]*\n.*\\[pacer\\] target frame rate: 59\\.9401 fps\n.*\\[DONE\\] 3 frames completed\n")
  entry_run(debug_ini_frame_rate_out_of_range 0 "--max-frames|5|rom.bin"
    "\\[config\\] debug\\.ini target_fps = '1e-9' is not a frame rate from 1 to 1000; the default stays\n.*\\[pacer\\] target frame rate: 59\\.9401 fps\n.*\\[DONE\\] 5 frames completed\n"
    DEBUG_INI "port=47391|target_fps=1e-9")
  # A script comment longer than the reader's 255 characters is one line, a
  # parse error: its tail used to run, and this EXIT 7 ended the program.
  string(REPEAT "x" 253 long_comment)
  entry_run(input_script_long_line 1 "--max-frames|20|--input-script|script.txt|rom.bin"
    "^input_script: parse error at line 2: line longer than 255 characters\n$"
    SCRIPT "WAIT 1|# ${long_comment}EXIT 7")
  # SIGTERM is heard while the debug server's run_frames 36000 runs (events
  # are read between its frames; it used to run all of them first) and at a
  # frame rate of 1 (the pacer looks at the events every 100 ms): the program
  # ends as after a window close, its battery RAM and shutdown lines intact.
  entry_run(sigterm_during_run_frames 0 "rom.bin"
    "\\[cmd\\] Client connected\n.*\\[session\\] loop ended.*\\[cmd\\] Shutdown\n.*\\[driver\\] ended [0-9]+ ms after SIGTERM\n$"
    DEBUG_INI "port=47392"
    ENV "GENESIS_HOST_TIMING_DUMP=1"
    WRAP "$<TARGET_FILE:loop_driver>|run-frames|47392|3000")
  entry_run(sigterm_at_one_frame_a_second 0 "--target-fps|1|rom.bin"
    "\\[driver\\] ended [0-9]+ ms after SIGTERM\n$"
    WRAP "$<TARGET_FILE:loop_driver>|term|2500|700")
  # SIGHUP (the terminal closed) ends the program as SIGTERM does: the battery
  # RAM changed a few frames before is written at the end (it was lost with
  # the program, killed by the signal).
  entry_run(sighup_flushes_battery_ram 0 "--target-fps|2|--input-script|script.txt|rom.bin"
    "\\[SRAM\\] flushed 16384 bytes to [^\n]*/rom\\.srm\n.*\\[driver\\] ended [0-9]+ ms after SIGHUP\n$"
    SCRIPT "WAIT 1|WRITE_RAM8 0xA130F1 1|WRITE_RAM8 0x200001 0x5A"
    BATTERY
    BYTES "rom.srm|0|005a00"
    WRAP "$<TARGET_FILE:loop_driver>|hup|3000|2000")
  # A write that fails is a failed write, not the end of the program: with
  # standard error on a viewer that has closed (SIGPIPE used to kill the
  # program at its first line, the script's save never made) and under a
  # file-size limit (SIGXFSZ used to kill it in the middle of a state save,
  # which is now reported and refused).
  entry_run(closed_stderr_saves_all_the_same 0 "--max-frames|30|--target-fps|600|--input-script|script.txt|rom.bin"
    "^\\[driver\\] exit code 0\n$"
    SCRIPT "WAIT 5|SAVE_STATE s.bin|WAIT 2|EXIT 0"
    WRAP "$<TARGET_FILE:loop_driver>|closed-stderr"
    CHECK "sh|-c|test -s s.bin")
  entry_run(state_save_under_a_file_size_limit 0 "rom.bin"
    "\\[SAVE\\] failed [^\n]*big\\.bin: File too large\n.*\\[driver\\] reply [^\n]*.ok.:false[^\n]*\n.*\\[driver\\] exit code 0\n$"
    DEBUG_INI "port=47393"
    WRAP "$<TARGET_FILE:loop_driver>|save-under-limit|47393|65536"
    CHECK "sh|-c|test ! -e big.bin")
  # While run_frames 36000 runs, the window is presented about every 50 ms
  # (at one frame a second, the loop's own frames present one picture in the
  # 600 ms counted; the run used to present none); its client going away
  # stops the run at the next frame, and the next client is answered at once
  # (it used to wait the whole run out, seconds).
  entry_run(run_frames_client_gone 0 "--target-fps|1|rom.bin"
    "\\[driver\\] [0-9]+ pictures presented in 600 ms of run_frames\n.*\\[session\\] run_frames stopped after [0-9]+ of 36000 frames: its debug client has gone\n.*\\[driver\\] the next client was answered [0-9]+ ms after the first left\n.*\\[driver\\] ended [0-9]+ ms after SIGTERM\n$"
    SETTINGS "[video]|window_scale = 1"
    DEBUG_INI "port=47394"
    ENV "--unset=KVT_TEST_HIDDEN|SDL_VIDEO_DUMMY_SAVE_FRAMES=1"
    WRAP "$<TARGET_FILE:loop_driver>|run-frames-gone|47394|3000")
  # Another user's flood of connections at the debug server's port costs
  # the busy cartridge's frame rate, run in turbo, no more than a tenth
  # against the same flood at another port, and the player's client is
  # answered all the while (the flood used to cut the rate to a seventh:
  # every poll judged all the connections waiting). Needs root to run the
  # flood as another user; skipped otherwise.
  entry_run(another_users_flood_at_the_debug_port 0 "--turbo|rom.bin"
    "\\[flood\\] median frames/s control [0-9.]+ flood [0-9.]+; CPU a frame control [0-9.]+ ms flood [0-9.]+ ms\n"
    CART ${BUSY_BIN}
    DEBUG_INI "port=47395"
    ENV "GENESIS_FORCE_INTERP=1"
    WRAP "$<TARGET_FILE:flood_driver>|47395")
  set_tests_properties(host.entry_another_users_flood_at_the_debug_port PROPERTIES
    SKIP_REGULAR_EXPRESSION "\\[flood\\] cannot run the flood as uid 65534")
  set_tests_properties(host.entry_sigterm_during_run_frames host.entry_sigterm_at_one_frame_a_second
    host.entry_sighup_flushes_battery_ram host.entry_run_frames_client_gone
    host.entry_another_users_flood_at_the_debug_port PROPERTIES LABELS timing)
endfunction()

entry_register_runs()
