// Translated functions of the game's first code block.
#include "core/m68k_shape.h"
#include "game/funcs.h"

using namespace m68k_shape;

// The shared empty function: rows whose translation came out empty run it.
// It executes nothing, books nothing and changes nothing.
void func_04d20f() {}
