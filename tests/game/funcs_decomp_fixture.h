// Shared pieces of the mode start-up and decompressor tests: memory helpers,
// a bit-stream packer of the game's format, and a fixture that resets the
// machine, the register file and the dispatch state and logs every dispatch
// miss (the routines of other files not translated yet) with the registers
// the caller passed.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/dispatch.h"
#include "core/glue_bus.h"
#include "core/glue_state.h"
#include "game/adapter.h"
#include "game/funcs.h"
#include "machine/bus.h"
#include "machine/machine.h"

namespace decomp_test {

inline u8& ram(u32 a) { return work_ram[a & 0xFFFF]; }
inline void ram_word(u32 a, u16 v) {
  ram(a) = static_cast<u8>(v >> 8);
  ram(a + 1) = static_cast<u8>(v);
}
inline void ram_long(u32 a, u32 v) {
  ram_word(a, static_cast<u16>(v >> 16));
  ram_word(a + 2, static_cast<u16>(v));
}
inline u16 ram_word_at(u32 a) { return static_cast<u16>(ram(a) << 8 | ram(a + 1)); }
inline u32 ram_long_at(u32 a) { return static_cast<u32>(ram_word_at(a)) << 16 | ram_word_at(a + 2); }
inline void rom_word(u32 a, u16 v) {
  rom_image[a] = static_cast<u8>(v >> 8);
  rom_image[a + 1] = static_cast<u8>(v);
}
inline void rom_long(u32 a, u32 v) {
  rom_word(a, static_cast<u16>(v >> 16));
  rom_word(a + 2, static_cast<u16>(v));
}
inline void rom_bytes(u32 a, const std::vector<u8>& b) {
  for (size_t i = 0; i < b.size(); ++i) rom_image[a + i] = b[i];
}

// Packs items most significant bit first: a literal is a 1 and eight bits,
// a reference a 0, a 12-bit position and a 4-bit count, the end a 0 and 16
// zero bits. One zero byte follows (the decoder peeks one byte ahead).
struct packer {
  std::vector<u8> out;
  u32 bits = 0;
  void bit(u32 b) {
    if (bits % 8 == 0) out.push_back(0);
    if (b) out.back() = static_cast<u8>(out.back() | (0x80 >> (bits % 8)));
    bits += 1;
  }
  void field(u32 v, u32 n) {
    for (u32 i = n; i-- > 0;) bit((v >> i) & 1u);
  }
  packer& lit(u8 b) {
    bit(1);
    field(b, 8);
    return *this;
  }
  packer& ref(u32 p, u32 c) {
    bit(0);
    field(p, 12);
    field(c, 4);
    return *this;
  }
  std::vector<u8> end() {
    bit(0);
    field(0, 16);
    out.push_back(0);
    return out;
  }
};
inline std::vector<u8> pack_literals(const std::vector<u8>& data) {
  packer p;
  for (u8 b : data) p.lit(b);
  return p.end();
}

// A dispatch miss as seen by the hook.
struct miss_record {
  u32 address;
  u32 d[8];
  u32 a[8];
};
inline miss_record misses[64];
inline u32 miss_total = 0;
// Filled in by a test to stand in for a missed routine's results.
inline void (*miss_effect)(u32 address) = nullptr;

inline game_spec_record logging_spec() {
  game_spec_record s = test_game_spec;
  s.dispatch_miss = [](u32 a) -> i32 {
    if (miss_total < 64) {
      miss_record& m = misses[miss_total];
      m.address = a;
      std::memcpy(m.d, m68k_regs.d, sizeof(m.d));
      std::memcpy(m.a, m68k_regs.a, sizeof(m.a));
    }
    miss_total += 1;
    if (miss_effect != nullptr) miss_effect(a);
    return 1;
  };
  return s;
}
inline game_spec_record spec;

// Misses at one address, in order.
inline std::vector<const miss_record*> misses_at(u32 address) {
  std::vector<const miss_record*> v;
  for (u32 i = 0; i < miss_total && i < 64; ++i)
    if (misses[i].address == address) v.push_back(&misses[i]);
  return v;
}

// Runs one translated body inside a dispatch frame of its own and answers
// the tail transfer it recorded (0xFFFFFFFF when none).
inline u32 run_body(translated_fn fn) {
  dispatch_frame f{0, 0, dispatch_frame_head};
  dispatch_frame_head = &f;
  fn();
  dispatch_frame_head = f.prev;
  return f.pending ? f.target : 0xFFFFFFFFu;
}

// The shared RTS at $056822 costs 16 cycles once it is translated.
inline u32 shared_rts_cycles() { return func_table_find(0x056822) != nullptr ? 16u : 0u; }

struct Fixture : ::testing::Test {
  void SetUp() override {
    machine_init();
    std::memset(work_ram, 0, sizeof(work_ram));
    std::memset(rom_image, 0, sizeof(rom_image));
    std::memset(&m68k_regs, 0, sizeof(m68k_regs));
    spec = logging_spec();
    adapter_use(&spec, &test_game_profile);
    m68k_regs.a[7] = 0x00FFFFFE;
    m68k_regs.sr = 0x2000;
    unwind_count_main = unwind_count_irq = 0;
    unwind_ptr = &unwind_count_main;
    stack_drop = 0;
    dispatch_frame_head = nullptr;
    glue_set_bus_watchdog_count(0);
    miss_total = 0;
    miss_effect = nullptr;
  }
  void TearDown() override { adapter_use(&game_spec, &game_profile); }
};

}  // namespace decomp_test
