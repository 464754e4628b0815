# End-to-end runs of the built program on the synthetic cartridge, headless.
# Included by tests/CMakeLists.txt to register the runs; the same file, run
# with `cmake -P`, performs one run: it copies the executable into a fresh
# directory (its own files live beside it), pads the cartridge to the game's
# 2 MiB size, runs the program there and checks the exit code and output.

if(CMAKE_SCRIPT_MODE_FILE)
  file(REMOVE_RECURSE ${ENTRY_DIR})
  file(MAKE_DIRECTORY ${ENTRY_DIR})
  file(COPY ${ENTRY_EXE} DESTINATION ${ENTRY_DIR})
  get_filename_component(exe_name ${ENTRY_EXE} NAME)
  file(COPY ${ENTRY_CART} DESTINATION ${ENTRY_DIR})
  get_filename_component(cart_name ${ENTRY_CART} NAME)
  file(RENAME ${ENTRY_DIR}/${cart_name} ${ENTRY_DIR}/small.bin)
  file(COPY ${ENTRY_CART} DESTINATION ${ENTRY_DIR})
  file(RENAME ${ENTRY_DIR}/${cart_name} ${ENTRY_DIR}/rom.bin)
  execute_process(COMMAND truncate -s 2097152 ${ENTRY_DIR}/rom.bin RESULT_VARIABLE trc)
  if(NOT trc EQUAL 0)
    message(FATAL_ERROR "cannot pad the cartridge")
  endif()
  string(REPLACE "|" ";" args "${ENTRY_ARGS}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env SDL_VIDEODRIVER=dummy SDL_RENDER_DRIVER=software SDL_AUDIODRIVER=dummy
            KVT_SCRIPT=1 KVT_TEST_HIDDEN=1 ./${exe_name} ${args}
    WORKING_DIRECTORY ${ENTRY_DIR}
    RESULT_VARIABLE rc
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err
    TIMEOUT 120)
  message(STATUS "exit code: ${rc}\n--- stdout\n${out}--- stderr\n${err}---")
  if(NOT "${rc}" STREQUAL "${ENTRY_RC}")
    message(FATAL_ERROR "exit code ${rc}, expected ${ENTRY_RC}")
  endif()
  if(DEFINED ENTRY_STDOUT)
    if(NOT out MATCHES "${ENTRY_STDOUT}")
      message(FATAL_ERROR "stdout does not match: ${ENTRY_STDOUT}")
    endif()
  elseif(NOT out STREQUAL "")
    message(FATAL_ERROR "stdout should be empty")
  endif()
  if(NOT err MATCHES "${ENTRY_STDERR}")
    message(FATAL_ERROR "stderr does not match: ${ENTRY_STDERR}")
  endif()
  return()
endif()

set(ENTRY_SCRIPT ${CMAKE_CURRENT_LIST_FILE} CACHE INTERNAL "")

# entry_run(name rc "arg|arg" stderr-regex [stdout-regex])
function(entry_run name rc args stderr_re)
  set(extra "")
  if(ARGC GREATER 4)
    set(extra "-DENTRY_STDOUT=${ARGV4}")
  endif()
  add_test(NAME entry_${name}
    COMMAND ${CMAKE_COMMAND}
      -DENTRY_EXE=$<TARGET_FILE:genesis_runner>
      -DENTRY_CART=${FRAME_CART_BIN}
      -DENTRY_DIR=${CMAKE_BINARY_DIR}/entry_runs/${name}
      -DENTRY_ARGS=${args}
      -DENTRY_RC=${rc}
      -DENTRY_STDERR=${stderr_re}
      ${extra}
      -P ${ENTRY_SCRIPT})
endfunction()

# The cartridge is defined by tests/machine/frame.cmake, which may be read
# after this file: register the runs once the whole project has been read.
function(entry_register_runs)
  if(NOT TARGET genesis_runner OR NOT DEFINED FRAME_CART_BIN)
    return()
  endif()
  add_dependencies(genesis_runner frame_cartridge)
  # The benchmark line is the only output on stdout, with the run's figures.
  entry_run(benchmark 0 "--benchmark|90|rom.bin"
    "VORNIC_BENCHMARK_RENDERER name=[^ ]+ vsync=[01]\n.*\\[DONE\\] 90 frames completed\n"
    "^VORNIC_BENCHMARK {\"game\":\"[^\"]+\",\"frames\":90,\"seconds\":[0-9.]+,.*\"workload_scope\":\"uncapped-core\",\"requested_frames\":90,\"complete\":true,\"audio_flushes\":0,.*\"audio_overflow_drops\":0}\n$")
  # A normal hidden run with presentation and pacing, ended by the frame limit.
  entry_run(max_frames 0 "--max-frames|12|--target-fps|600|rom.bin"
    "\\[VIDEO\\] renderer name=.*\\[pacer\\] target frame rate: 600.0000 fps.*\\[session\\] loop ended: running=1 frame=12\n\\[DONE\\] 12 frames completed\n")
  entry_run(missing_rom 1 "nothing.bin" "^fopen: No such file or directory\n$")
  entry_run(wrong_size 1 "small.bin"
    "ROM identity mismatch for [^:]+: size=[0-9]+, expected=2097152. Refusing to execute address-specific recompiled code.\n")
  entry_run(option_error 2 "rom.bin|--benchmark|0" "^--benchmark requires a positive frame count\n$")
  entry_run(measure_combination 2 "--measure-runtime|10|--turbo|rom.bin"
    "^--measure-runtime cannot combine with --benchmark, --turbo or --max-frames\n$")
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL entry_register_runs)
