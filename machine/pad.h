// The controller's button word and its bits, in one place for all that use
// them: the front end builds it from the keyboard, the game controllers and
// the scripts, the frame input record carries it, and the controller ports
// decode it for the game's reads.
#pragma once

#include "base/types.h"

// One controller's buttons (set bit = pressed).
using pad_word = u16;

enum : u16 {
  PAD_UP = 0x001,
  PAD_DOWN = 0x002,
  PAD_LEFT = 0x004,
  PAD_RIGHT = 0x008,
  PAD_B = 0x010,
  PAD_C = 0x020,
  PAD_A = 0x040,
  PAD_START = 0x080,
  PAD_X = 0x100,
  PAD_Y = 0x200,
  PAD_Z = 0x400,
  PAD_MODE = 0x800,
};
