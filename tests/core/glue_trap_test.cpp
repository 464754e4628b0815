// The fatal exceptions: what the process leaves behind when a trap it
// cannot take ends it.
#include "core/glue_trap.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "game/adapter.h"
#include "machine/bus.h"
#include "machine/machine.h"
#include "machine/machine_state.h"
#include "persist/sram.h"
#include "tests/persist/persist_fixture.h"
#include "tests/support/test_adapter.h"

namespace {

using namespace persist_test;

// Battery RAM the game changed before the trap is written before the
// process ends, after the line that says why it ends: the play since the
// last quiet flush used to be lost with the process.
TEST(FatalTrap, DirtyBatteryRamIsWrittenBeforeTheEnd) {
  GTEST_FLAG_SET(death_test_style, "fast");
  game_spec_record spec = test_game_spec;
  spec.sram_file_name = nullptr;
  adapter_use(&spec, &test_game_profile);
  const std::string dir = scratch_dir();
  sram_set_directory("");
  sram_set_temp_folder(dir.c_str());
  setenv("HOME", dir.c_str(), 1);
  machine_init();
  bus_sram_set_window(&machine.bus, 0x200000, 0x200FFF);
  testing::internal::CaptureStderr();
  sram_load("/roms/g.bin");
  testing::internal::GetCapturedStderr();
  u8* data = bus_sram_data(&machine.bus);
  data[5] = 0x5A;
  sram_frame_tick(1);  // seen changed, not yet quiet for long enough to be written
  ASSERT_FALSE(exists(dir + "g.srm"));

  EXPECT_DEATH(glue_fatal_trap(4, 0x001234, 0x4AFC),
               "\\[ILLEGAL\\] m68k trap vec=4 pc=001234 opcode=4AFC [^\n]*abort\n\\[SRAM\\] flushed 4096 bytes to "
               "[^\n]*g\\.srm\n");
  const std::vector<u8> file = read_file(dir + "g.srm");
  ASSERT_EQ(file.size(), 0x1000u);
  EXPECT_EQ(file[5], 0x5A);
  sram_close();
}

}  // namespace
