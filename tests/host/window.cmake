# The program in a real X window: the menus and the game picture as they
# reach the screen, before and after a fullscreen round trip, and the window's
# size on a small desktop. window_check captures the window through Xlib and
# compares it with the pictures the runner's own drawing code makes;
# window_menus.sh and window_sizes.sh drive the program under an Xvfb server
# of their own with xdotool (both installed by scripts/setup.sh).
find_package(X11 QUIET)
if(NOT X11_FOUND)
  genesis_missing("Xlib (X11)" libx11-dev)
endif()
genesis_require_program(WINDOW_XVFB Xvfb xvfb)
genesis_require_program(WINDOW_XVFB_RUN xvfb-run xvfb)
genesis_require_program(WINDOW_XAUTH xauth xauth)
genesis_require_program(WINDOW_XDOTOOL xdotool xdotool)
add_executable(window_check ${CMAKE_CURRENT_LIST_DIR}/window_check.cpp)
target_link_libraries(window_check PRIVATE genesis X11::X11)
add_executable(sound_check ${CMAKE_CURRENT_LIST_DIR}/sound_check.cpp)
target_include_directories(sound_check PRIVATE ${CMAKE_SOURCE_DIR})
set(WINDOW_MENUS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/window_menus.sh CACHE INTERNAL "")
set(WINDOW_SIZES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/window_sizes.sh CACHE INTERNAL "")
set(WINDOW_SOUND_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/window_sound.sh CACHE INTERNAL "")

function(window_register_runs)
  if(NOT TARGET window_check OR NOT TARGET genesis_runner)
    return()
  endif()
  add_dependencies(window_check frame_cartridge)
  foreach(driver default software)
    add_test(NAME host.window_menus_${driver}
      COMMAND bash ${WINDOW_MENUS_SCRIPT} $<TARGET_FILE:genesis_runner> ${FRAME_CART_BIN}
              $<TARGET_FILE:window_check> ${CMAKE_BINARY_DIR}/window_runs/${driver} ${driver})
    set_tests_properties(host.window_menus_${driver} PROPERTIES TIMEOUT 180)
    add_test(NAME host.window_sizes_${driver}
      COMMAND bash ${WINDOW_SIZES_SCRIPT} $<TARGET_FILE:genesis_runner> ${FRAME_CART_BIN}
              $<TARGET_FILE:window_check> ${CMAKE_BINARY_DIR}/window_sizes/${driver} ${driver})
    set_tests_properties(host.window_sizes_${driver} PROPERTIES TIMEOUT 180)
  endforeach()
  # What the audio device plays is recorded in real time: the run must keep
  # up with the device, so it stays out of the sanitizer pass (label timing).
  add_dependencies(window_check busy_cartridge)
  add_test(NAME host.window_sound_fades
    COMMAND bash ${WINDOW_SOUND_SCRIPT} $<TARGET_FILE:genesis_runner> ${BUSY_BIN}
            $<TARGET_FILE:window_check> $<TARGET_FILE:sound_check> ${CMAKE_BINARY_DIR}/window_sound)
  set_tests_properties(host.window_sound_fades PROPERTIES LABELS "timing;xvfb" TIMEOUT 180)
endfunction()

window_register_runs()
