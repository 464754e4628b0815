#include "tests/support/test_adapter.h"

namespace {

// Every field not set here is 0 or absent.
constexpr game_spec_record test_spec() {
  game_spec_record s{};
  s.game_id = "test";
  s.entry = adapter_empty_hook;
  return s;
}

constexpr game_profile_record test_profile() {
  game_profile_record p{};
  p.stack_top = 0x00FFFFFE;
  return p;
}

}  // namespace

const game_spec_record test_game_spec = test_spec();
const game_profile_record test_game_profile = test_profile();
