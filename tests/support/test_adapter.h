// The test adapter: records that tests, benchmarks and fuzz programs hand to
// `adapter_use` in place of this game's. Its identity fields are empty (no
// size or CRC check), its entry hook does nothing and every other hook is
// absent; its stack top is this game's, so pushes stay in work RAM.
#pragma once

#include "game/adapter.h"

extern const game_spec_record test_game_spec;
extern const game_profile_record test_game_profile;
