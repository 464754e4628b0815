# Test programs that watch translated routines through link-time wrapping
# (tests/game/link_spy.h): each call of a wrapped function reaches the
# test's spy, which runs the real routine.
function(game_link_spy target)
  foreach(fn ${ARGN})
    target_link_options(${target} PRIVATE "-Wl,--wrap=_Z11${fn}v")
  endforeach()
endfunction()

# The colour transition waits for the colour jobs and the per-frame routine.
game_link_spy(test_game_funcs_decomp_test func_054e32 func_054b4e func_054134)
# The main loop's cycles apart from the routines it calls statically.
game_link_spy(test_game_funcs_mainloop_test
  func_054134 func_000358 func_04f91a func_050496 func_050240 func_053ff8 func_0543f4)
