// Input scripts: the whole file parsed, then a few frames run with every
// bus accessor given, reading and writing a small stand-in memory. A failed
// assertion ends the process by design, so the parsed assertions run as the
// waits of the same width instead.
#include "diag/input_script.h"
#include "fuzz/fuzz_support.h"

namespace {

u8 memory[256];
u8 read8(u32 a) { return memory[a & 0xFF]; }
u16 read16(u32 a) { return u16(memory[a & 0xFF] << 8 | memory[(a + 1) & 0xFF]); }
void write8(u32 a, u8 v) { memory[a & 0xFF] = v; }
void write16(u32 a, u16 v) {
  write8(a, u8(v >> 8));
  write8(a + 1, u8(v));
}
void write32(u32 a, u32 v) {
  write16(a, u16(v >> 16));
  write16(a + 2, u16(v));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!input_script_load(fuzz::input_path(data, size))) return 0;
  for (i32 i = 0; i < input_script.count; ++i) {
    input_script_directive& d = input_script_directives[i];
    if (d.op == INPUT_SCRIPT_ASSERT_RAM8) d.op = INPUT_SCRIPT_WAIT_RAM8;
    if (d.op == INPUT_SCRIPT_ASSERT_RAM16) d.op = INPUT_SCRIPT_WAIT_RAM16;
  }
  for (u64 frame = 0; frame < 64 && !input_script_exit_requested(); ++frame) {
    input_script_step(frame, read8, read16, write8, write16, write32);
    for (i32 p = 0; p < INPUT_SCRIPT_PLAYERS; ++p) input_script_held_buttons(p);
    char path[INPUT_SCRIPT_PATH_SIZE];
    input_script_take_save_state(path, sizeof path);
    input_script_take_load_state(path, sizeof path);
    input_script_take_dump_ram(path, sizeof path);
    input_script_take_dump_vram(path, sizeof path);
    input_script_take_screenshot(path, sizeof path);
  }
  return 0;
}
