# One end-to-end run of the built program, headless, for the tests of the
# front end. `entry_run` registers a run as a test; this file, run with
# `cmake -P`, performs it: it copies the executable into a fresh directory
# (its own files live beside it), pads the cartridge to the game's 2 MiB
# size, optionally writes a settings.ini, a debug.ini and an input script
# (script.txt) beside it, runs the program there with extra environment variables and
# checks the exit code, the output and optionally a PNG the run wrote.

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
  # ENTRY_BATTERY: the header declares 16 KiB of battery RAM at $200000-$203FFF
  # ("RA", $F820, start $200001, end $203FFF at $1B0).
  if(ENTRY_BATTERY)
    execute_process(
      COMMAND sh -c "printf 'RA\\370\\040\\000\\040\\000\\001\\000\\040\\077\\377' | dd of=rom.bin bs=1 seek=432 conv=notrunc status=none"
      WORKING_DIRECTORY ${ENTRY_DIR}
      RESULT_VARIABLE prc)
    if(NOT prc EQUAL 0)
      message(FATAL_ERROR "cannot write the battery-RAM header")
    endif()
  endif()
  if(DEFINED ENTRY_SETTINGS)
    string(REPLACE "|" "\n" settings_text "${ENTRY_SETTINGS}")
    file(WRITE ${ENTRY_DIR}/settings.ini "${settings_text}\n")
  endif()
  # ENTRY_FILES = "name|name": files beside the program before the run, each
  # holding the five bytes "stale".
  if(DEFINED ENTRY_FILES)
    string(REPLACE "|" ";" files "${ENTRY_FILES}")
    foreach(f ${files})
      file(WRITE ${ENTRY_DIR}/${f} "stale")
    endforeach()
  endif()
  if(DEFINED ENTRY_DEBUG_INI)
    string(REPLACE "|" "\n" debug_text "${ENTRY_DEBUG_INI}")
    file(WRITE ${ENTRY_DIR}/debug.ini "${debug_text}\n")
  endif()
  if(DEFINED ENTRY_SCRIPT_TEXT)
    string(REPLACE "|" "\n" script_text "${ENTRY_SCRIPT_TEXT}")
    file(WRITE ${ENTRY_DIR}/script.txt "${script_text}\n")
  endif()
  string(REPLACE "|" ";" args "${ENTRY_ARGS}")
  string(REPLACE "|" ";" envs "${ENTRY_ENV}")
  string(REPLACE "|" ";" wrap "${ENTRY_WRAP}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env SDL_VIDEODRIVER=dummy SDL_RENDER_DRIVER=software SDL_AUDIODRIVER=dummy
            KVT_SCRIPT=1 KVT_TEST_HIDDEN=1 ${envs} ${wrap} ./${exe_name} ${args}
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
  # ENTRY_BYTES = "file|offset|hex": the file holds these bytes at that offset.
  if(DEFINED ENTRY_BYTES)
    string(REPLACE "|" ";" bytes "${ENTRY_BYTES}")
    list(GET bytes 0 bytes_file)
    list(GET bytes 1 bytes_at)
    list(GET bytes 2 bytes_hex)
    if(NOT EXISTS ${ENTRY_DIR}/${bytes_file})
      message(FATAL_ERROR "${bytes_file} was not written")
    endif()
    string(LENGTH "${bytes_hex}" hex_chars)
    math(EXPR byte_count "${hex_chars} / 2")
    file(READ ${ENTRY_DIR}/${bytes_file} got HEX OFFSET ${bytes_at} LIMIT ${byte_count})
    if(NOT got STREQUAL bytes_hex)
      message(FATAL_ERROR "${bytes_file} holds ${got} at ${bytes_at}, expected ${bytes_hex}")
    endif()
  endif()
  # ENTRY_PNG = "file|width|height": an 8-bit RGB PNG of that size whose
  # chunks run from IHDR to a closing IEND, with an IDAT between them.
  if(DEFINED ENTRY_PNG)
    string(REPLACE "|" ";" png "${ENTRY_PNG}")
    list(GET png 0 png_file)
    list(GET png 1 png_w)
    list(GET png 2 png_h)
    if(NOT EXISTS ${ENTRY_DIR}/${png_file})
      message(FATAL_ERROR "${png_file} was not written")
    endif()
    file(READ ${ENTRY_DIR}/${png_file} hex HEX)
    math(EXPR w_hex "${png_w}" OUTPUT_FORMAT HEXADECIMAL)
    math(EXPR h_hex "${png_h}" OUTPUT_FORMAT HEXADECIMAL)
    string(SUBSTRING "${w_hex}" 2 -1 w_hex)
    string(SUBSTRING "${h_hex}" 2 -1 h_hex)
    string(LENGTH "${w_hex}" wl)
    string(LENGTH "${h_hex}" hl)
    math(EXPR wpad "8 - ${wl}")
    math(EXPR hpad "8 - ${hl}")
    string(REPEAT "0" ${wpad} wz)
    string(REPEAT "0" ${hpad} hz)
    set(ihdr "89504e470d0a1a0a0000000d49484452${wz}${w_hex}${hz}${h_hex}0802000000")
    string(TOLOWER "${ihdr}" ihdr)
    string(LENGTH "${ihdr}" ihdr_len)
    string(SUBSTRING "${hex}" 0 ${ihdr_len} head)
    if(NOT head STREQUAL ihdr)
      message(FATAL_ERROR "${png_file}: not an 8-bit RGB PNG of ${png_w}x${png_h} (starts ${head})")
    endif()
    string(LENGTH "${hex}" hex_len)
    math(EXPR tail_at "${hex_len} - 24")
    string(SUBSTRING "${hex}" ${tail_at} 24 tail)
    if(NOT tail STREQUAL "0000000049454e44ae426082")
      message(FATAL_ERROR "${png_file}: does not end with an IEND chunk")
    endif()
    if(NOT hex MATCHES "49444154")
      message(FATAL_ERROR "${png_file}: no IDAT chunk")
    endif()
  endif()
  # ENTRY_CHECK = "tool|arg|arg": a checker run in the run's directory after
  # the program; it must exit 0.
  if(DEFINED ENTRY_CHECK)
    string(REPLACE "|" ";" check "${ENTRY_CHECK}")
    execute_process(COMMAND ${check} WORKING_DIRECTORY ${ENTRY_DIR} RESULT_VARIABLE crc
                    OUTPUT_VARIABLE cout ERROR_VARIABLE cerr)
    message(STATUS "check: ${crc}\n${cout}${cerr}")
    if(NOT crc EQUAL 0)
      message(FATAL_ERROR "the check failed with ${crc}")
    endif()
  endif()
  return()
endif()

set(ENTRY_SCRIPT ${CMAKE_CURRENT_LIST_FILE} CACHE INTERNAL "")

# entry_run(name rc "arg|arg" stderr-regex [STDOUT regex] [SETTINGS "line|line"]
#           [DEBUG_INI "line|line"] [SCRIPT "line|line"] [ENV "K=V|K=V"] [PNG "file|width|height"]
#           [BATTERY] [BYTES "file|offset|hex"] [WRAP "tool|arg|arg"]
#           [CART image] [CHECK "tool|arg|arg"] [FILES "name|name"])
# WRAP runs the program under a tool (valgrind) given before its name; CART
# runs another cartridge image than the synthetic test cartridge; CHECK runs
# a checker on what the run left in its directory.
function(entry_run name rc args stderr_re)
  cmake_parse_arguments(RUN "BATTERY" "STDOUT;SETTINGS;DEBUG_INI;SCRIPT;ENV;PNG;BYTES;WRAP;CART;CHECK;FILES" "" ${ARGN})
  set(extra "")
  set(cart ${FRAME_CART_BIN})
  if(DEFINED RUN_CART)
    set(cart ${RUN_CART})
  endif()
  if(DEFINED RUN_CHECK)
    list(APPEND extra "-DENTRY_CHECK=${RUN_CHECK}")
  endif()
  if(RUN_BATTERY)
    list(APPEND extra "-DENTRY_BATTERY=1")
  endif()
  if(DEFINED RUN_FILES)
    list(APPEND extra "-DENTRY_FILES=${RUN_FILES}")
  endif()
  if(DEFINED RUN_BYTES)
    list(APPEND extra "-DENTRY_BYTES=${RUN_BYTES}")
  endif()
  if(DEFINED RUN_STDOUT)
    list(APPEND extra "-DENTRY_STDOUT=${RUN_STDOUT}")
  endif()
  if(DEFINED RUN_SETTINGS)
    list(APPEND extra "-DENTRY_SETTINGS=${RUN_SETTINGS}")
  endif()
  if(DEFINED RUN_DEBUG_INI)
    list(APPEND extra "-DENTRY_DEBUG_INI=${RUN_DEBUG_INI}")
  endif()
  if(DEFINED RUN_SCRIPT)
    list(APPEND extra "-DENTRY_SCRIPT_TEXT=${RUN_SCRIPT}")
  endif()
  if(DEFINED RUN_ENV)
    list(APPEND extra "-DENTRY_ENV=${RUN_ENV}")
  endif()
  if(DEFINED RUN_PNG)
    list(APPEND extra "-DENTRY_PNG=${RUN_PNG}")
  endif()
  if(DEFINED RUN_WRAP)
    list(APPEND extra "-DENTRY_WRAP=${RUN_WRAP}")
  endif()
  add_test(NAME host.entry_${name}
    COMMAND ${CMAKE_COMMAND}
      -DENTRY_EXE=$<TARGET_FILE:genesis_runner>
      -DENTRY_CART=${cart}
      -DENTRY_DIR=${CMAKE_BINARY_DIR}/entry_runs/${name}
      -DENTRY_ARGS=${args}
      -DENTRY_RC=${rc}
      -DENTRY_STDERR=${stderr_re}
      ${extra}
      -P ${ENTRY_SCRIPT})
endfunction()
