// Watching translated routines from a test: a test program linked with
// -Wl,--wrap=<symbol> for a translated function (game_link_spy in
// tests/game/link_spy.cmake) sends every call of it, static or through the
// function table, to a spy of its own; the spy runs the routine itself
// through its real symbol. Nothing in the runner changes for this.
#pragma once

// Declares name_spy, which the test defines, and name_real, the routine.
// The symbols are the mangled ones of `void func_xxxxxx()`.
#define LINK_SPY(name)                                                    \
  static_assert(sizeof(#name) == 12, "func_ and six hexadecimal digits"); \
  void name##_real() __asm__("__real__Z11" #name "v");                    \
  void name##_spy() __asm__("__wrap__Z11" #name "v")
