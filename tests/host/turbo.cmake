# Fast-forward in a real window: under Xvfb the default renderer waits for the
# display's refresh (vsync=1), so a paced run goes at about 60 frames a second;
# --turbo must not wait for it and has to run at least five times faster (in
# one of up to three attempts).
# Included by tests/CMakeLists.txt to register the test; the same file, run
# with `cmake -P`, performs it: the paced run and the turbo run share one Xvfb
# server, and each run's rate is its frames over its whole wall-clock time
# (start-up included, which only lowers the turbo rate).

if(CMAKE_SCRIPT_MODE_FILE)
  find_program(xvfb_run xvfb-run)
  if(NOT xvfb_run)
    message(FATAL_ERROR "xvfb-run is not installed (scripts/setup.sh installs xvfb and xauth)")
  endif()
  file(REMOVE_RECURSE ${TURBO_DIR})
  file(MAKE_DIRECTORY ${TURBO_DIR})
  file(COPY ${TURBO_EXE} DESTINATION ${TURBO_DIR})
  get_filename_component(exe_name ${TURBO_EXE} NAME)
  file(COPY ${TURBO_CART} DESTINATION ${TURBO_DIR})
  get_filename_component(cart_name ${TURBO_CART} NAME)
  file(RENAME ${TURBO_DIR}/${cart_name} ${TURBO_DIR}/rom.bin)
  execute_process(COMMAND truncate -s 2097152 ${TURBO_DIR}/rom.bin RESULT_VARIABLE trc)
  if(NOT trc EQUAL 0)
    message(FATAL_ERROR "cannot pad the cartridge")
  endif()
  # Each run prints its elapsed milliseconds on a line of its own.
  set(paced_frames 120)
  set(turbo_frames 900)
  set(run "t0=$(date +%s%N); ./${exe_name} --max-frames \"$1\" $2 rom.bin 2>>\"$3\" || exit 9; t1=$(date +%s%N); echo \"$3 $(( (t1 - t0) / 1000000 ))\"")
  # Wall-clock rates suffer when other work starves the runs of CPU time, so
  # the pair runs up to three times and one attempt at five times the paced
  # rate passes; a turbo that waits for the display stays near the paced
  # rate in every attempt.
  foreach(attempt 1 2 3)
    file(REMOVE ${TURBO_DIR}/paced.txt ${TURBO_DIR}/turbo.txt)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env --unset=SDL_VIDEODRIVER --unset=SDL_RENDER_DRIVER --unset=KVT_TEST_HIDDEN
              SDL_AUDIODRIVER=dummy
              ${xvfb_run} -a -s "-screen 0 1024x768x24"
              sh -c "run() { ${run}; }; run ${paced_frames} '' paced.txt && run ${turbo_frames} --turbo turbo.txt"
      WORKING_DIRECTORY ${TURBO_DIR}
      RESULT_VARIABLE rc
      OUTPUT_VARIABLE out
      ERROR_VARIABLE err
      TIMEOUT 120)
    file(READ ${TURBO_DIR}/paced.txt paced_log)
    file(READ ${TURBO_DIR}/turbo.txt turbo_log)
    message(STATUS "attempt ${attempt}: exit code: ${rc}\n--- stdout\n${out}--- stderr\n${err}--- paced run\n${paced_log}--- turbo run\n${turbo_log}---")
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "a run failed (exit code ${rc})")
    endif()
    foreach(log paced_log turbo_log)
      if(NOT ${log} MATCHES "\\[VIDEO\\] renderer name=[^ ]+ vsync=1\n")
        message(FATAL_ERROR "the renderer does not wait for the display (vsync=1 expected); the test shows nothing")
      endif()
    endforeach()
    if(NOT paced_log MATCHES "\\[DONE\\] ${paced_frames} frames completed" OR
       NOT turbo_log MATCHES "\\[DONE\\] ${turbo_frames} frames completed")
      message(FATAL_ERROR "a run did not complete its frames")
    endif()
    string(REGEX MATCH "paced.txt ([0-9]+)" m "${out}")
    set(paced_ms ${CMAKE_MATCH_1})
    string(REGEX MATCH "turbo.txt ([0-9]+)" m "${out}")
    set(turbo_ms ${CMAKE_MATCH_1})
    if(paced_ms STREQUAL "" OR turbo_ms STREQUAL "")
      message(FATAL_ERROR "no run times in the output")
    endif()
    # turbo rate >= 5 * paced rate, in integers:
    # turbo_frames / turbo_ms >= 5 * paced_frames / paced_ms
    math(EXPR lhs "${turbo_frames} * ${paced_ms}")
    math(EXPR rhs "5 * ${paced_frames} * ${turbo_ms}")
    math(EXPR paced_fps "${paced_frames} * 1000 / ${paced_ms}")
    math(EXPR turbo_fps "${turbo_frames} * 1000 / ${turbo_ms}")
    message(STATUS "attempt ${attempt}: paced: ${paced_frames} frames in ${paced_ms} ms (${paced_fps} fps); "
                   "turbo: ${turbo_frames} frames in ${turbo_ms} ms (${turbo_fps} fps)")
    if(NOT lhs LESS rhs)
      break()
    endif()
    if(attempt EQUAL 3)
      message(FATAL_ERROR "turbo runs at ${turbo_fps} fps, less than five times the paced ${paced_fps} fps "
                          "in three attempts")
    endif()
  endforeach()
  file(REMOVE_RECURSE ${TURBO_DIR})
  return()
endif()

set(TURBO_SCRIPT ${CMAKE_CURRENT_LIST_FILE} CACHE INTERNAL "")

# The test times the program, so it runs alone and only in the plain build
# (label "timing").
function(turbo_register)
  if(NOT TARGET genesis_runner)
    return()
  endif()
  add_test(NAME host.turbo_in_a_window
    COMMAND ${CMAKE_COMMAND}
      -DTURBO_EXE=$<TARGET_FILE:genesis_runner>
      -DTURBO_CART=${FRAME_CART_BIN}
      -DTURBO_DIR=${CMAKE_BINARY_DIR}/turbo_run
      -P ${TURBO_SCRIPT})
  set_tests_properties(host.turbo_in_a_window PROPERTIES LABELS "timing;xvfb" RUN_SERIAL TRUE TIMEOUT 180)
endfunction()

turbo_register()
