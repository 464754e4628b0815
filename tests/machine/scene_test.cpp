// The scene cartridges (tests/machine/scene.cmake), each run from reset in
// the interpreter as the cost script and the benchmarks run it: every run
// ends in the same state, the main loop does one turn of work a frame and
// waits for the next, and each scene does the work its figures stand for
// (the DAC samples, the PSG writes, the DMA words, the scroll modes, the
// game logic), so that a scene that stopped doing it cannot pass for a
// faster runner.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "machine/bus.h"
#include "machine/machine_save.h"
#include "machine/machine_state.h"
#include "machine/session.h"
#include "machine/vdp.h"
#include "tests/fixtures/cart_harness.h"

namespace {

constexpr u32 FRAMES = 0xFF0000;   // word, +1 per vertical interrupt
constexpr u32 TURNS = 0xFF0004;    // long, +1 per turn of the main loop
constexpr u32 Z80_COUNT = 0x1F00;  // the Z80 drivers' count of samples or steps (word)
constexpr u32 WARM_UP = 10;        // frames of set-up before the measured ones
constexpr u32 MEASURED = 20;

u16 ram16(u32 address) {
  const u32 o = address & 0xFFFF;
  return u16(work_ram[o] << 8 | work_ram[o + 1]);
}

u16 z80_word(u32 address) { return u16(machine.bus.z80_ram[address] | machine.bus.z80_ram[address + 1] << 8); }

// What a run of WARM_UP + MEASURED frames showed.
struct scene_run {
  u64 digest = 0;
  u32 frames = 0;              // vertical interrupts counted over the measured frames
  u32 turns = 0;               // main-loop turns over the measured frames
  u32 z80_count = 0;           // the Z80 driver's count over the measured frames
  std::vector<u32> dma_words;  // 68000-to-VDP DMA words in each measured frame
  i32 fm_swing = 0;            // largest minus smallest FM sample (left) of the last frame
  i32 psg_swing = 0;           // the same of the PSG
};

// The DMA words of the VDP events from sequence number `from` on.
u32 dma_words_since(u32 from) {
  u32 words = 0;
  for (u32 seq = from; seq != vdp_event_seq; ++seq) {
    const vdp_event& e = vdp_event_log[seq & VDP_EVENT_MASK];
    if (e.seq == seq && e.kind == VDP_EV_DMA_68K) words += e.len == 0 ? 0x10000 : e.len;
  }
  return words;
}

std::vector<u8> scene_image(const std::string& rom) {
  return cart::load_image((std::string(GENESIS_SCENE_DIR) + "/" + rom).c_str());
}

bool run_scene(const std::vector<u8>& image, scene_run& out) {
  if (!cart::boot_from_reset(image)) return false;
  static fm_frame fm[SESSION_FM_FRAMES];
  static i16 psg[SESSION_PSG_SAMPLES];
  u64 fm_count = 0, psg_count = 0;
  const audio_sink sink{fm, SESSION_FM_FRAMES, &fm_count, psg, SESSION_PSG_SAMPLES, &psg_count};
  for (u32 i = 0; i < WARM_UP; ++i) session_tick(nullptr, &sink, nullptr);
  const u16 frames0 = ram16(FRAMES), z80_0 = z80_word(Z80_COUNT);
  const u32 turns0 = cart::ram32(TURNS);
  for (u32 i = 0; i < MEASURED; ++i) {
    const u32 seq = vdp_event_seq;
    session_tick(nullptr, &sink, nullptr);
    if (vdp_event_seq - seq >= VDP_EVENT_RING) return false;  // the ring lost events
    out.dma_words.push_back(dma_words_since(seq));
  }
  out.frames = u16(ram16(FRAMES) - frames0);
  out.turns = cart::ram32(TURNS) - turns0;
  out.z80_count = u16(z80_word(Z80_COUNT) - z80_0);
  auto swing = [](auto first, auto last) {
    if (first == last) return 0;
    const auto [lo, hi] = std::minmax_element(first, last);
    return i32(*hi) - i32(*lo);
  };
  std::vector<i16> left;
  for (u64 i = 0; i < fm_count; ++i) left.push_back(fm[i].left);
  out.fm_swing = swing(left.begin(), left.end());
  out.psg_swing = swing(psg, psg + psg_count);
  out.digest = state_digest(nullptr);
  return true;
}

// What only one scene claims, checked on the state its run left.
using scene_check = void (*)(const std::vector<u8>& image);

// 32 columns with the window over the top 32 lines, and in VRAM the
// animation frame of the sprite tiles the last vertical interrupt sent.
void check_dma(const std::vector<u8>& image) {
  EXPECT_EQ(machine.vdp.regs[12] & 0x81, 0) << "32 columns";
  EXPECT_EQ(machine.vdp.regs[18], 0x04) << "the window over rows 0-31";
  const u32 frame = ((ram16(FRAMES) - 1u) >> 2) & 3;
  EXPECT_EQ(std::memcmp(&machine.vdp.vram[0x2000], &image[0x020000 + frame * 4608], 4608), 0);
}

// Line scroll, shadow/highlight, and the 20 column offsets of plane A not
// all alike (they are written in both twins).
void check_scroll(u8 mode) {
  EXPECT_EQ(machine.vdp.regs[11], mode);
  EXPECT_EQ(machine.vdp.regs[12], 0x89) << "40 columns with shadow/highlight";
  std::vector<u16> offsets;
  for (u32 c = 0; c < 20; ++c) offsets.push_back(machine.vdp.vsram[2 * c]);
  std::sort(offsets.begin(), offsets.end());
  EXPECT_GE(std::unique(offsets.begin(), offsets.end()) - offsets.begin(), 10);
}
void check_column(const std::vector<u8>&) { check_scroll(0x07); }
void check_fullscroll(const std::vector<u8>&) { check_scroll(0x03); }

// The score has grown and the health total shrunk.
void check_cpu(const std::vector<u8>&) {
  EXPECT_NE(cart::ram32(0xFF0020) | cart::ram32(0xFF0024) | cart::ram32(0xFF0028), 0u);
  EXPECT_LT(u64(cart::ram32(0xFF0030)) << 32 | cart::ram32(0xFF0034), 0x7FFFFFFFFFFFFFFFull);
}

struct scene_case {
  const char* rom;
  u32 dma_words;         // each frame
  u32 z80_min, z80_max;  // the Z80 driver's count a frame (0, 0: no driver at work)
  bool fm_sounds, psg_sounds;
  scene_check check;  // or null
};

void PrintTo(const scene_case& c, std::ostream* os) { *os << c.rom; }

// clang-format off
const scene_case kScenes[] = {
  // The DAC driver plays one sample every 298 T-states: 59,736 / 298 = 200.5 a frame.
  {"dac.bin",        0,    198, 202, true,  false, nullptr},
  // The sprite tiles (2,304 words) and the sprite table (256 words).
  {"dma.bin",        2560, 0,   0,   false, false, check_dma},
  {"cpu.bin",        0,    0,   0,   false, false, check_cpu},
  // The line scroll table (448 words) and the sprite table (320 words).
  {"column.bin",     768,  0,   0,   false, false, check_column},
  {"fullscroll.bin", 768,  0,   0,   false, false, check_fullscroll},
  // One envelope step every 232 T-states, three PSG writes each: 257.5 steps, 772 writes a frame.
  {"psg.bin",        0,    255, 259, false, true,  nullptr},
  // Nine driver ticks a frame, 42 register writes each and the key writes of the notes.
  {"music.bin",      0,    8,   10,  true,  false, nullptr},
};
// clang-format on

class Scene : public ::testing::TestWithParam<scene_case> {};

TEST_P(Scene, RunsTheSameEveryTimeAndDoesItsWork) {
  const scene_case& c = GetParam();
  const std::vector<u8> image = scene_image(c.rom);
  scene_run first, second;
  ASSERT_TRUE(run_scene(image, second)) << c.rom;
  ASSERT_TRUE(run_scene(image, first)) << c.rom;
  EXPECT_EQ(first.digest, second.digest) << "two runs from reset end in the same state";
  if (c.check != nullptr) c.check(image);

  EXPECT_EQ(first.frames, MEASURED) << "one vertical interrupt a frame";
  EXPECT_EQ(first.turns, MEASURED) << "one turn of the main loop a frame: its work fits, then it waits";
  for (u32 words : first.dma_words) EXPECT_EQ(words, c.dma_words);
  if (c.z80_max != 0) {
    EXPECT_GE(first.z80_count, c.z80_min * MEASURED);
    EXPECT_LE(first.z80_count, c.z80_max * MEASURED);
  } else {
    EXPECT_EQ(first.z80_count, 0u);
  }
  // A sound at work swings by thousands of steps; silence by none.
  EXPECT_EQ(first.fm_swing > 1000, c.fm_sounds) << first.fm_swing;
  EXPECT_EQ(first.psg_swing > 1000, c.psg_sounds) << first.psg_swing;
}

INSTANTIATE_TEST_SUITE_P(Cartridges, Scene, ::testing::ValuesIn(kScenes),
                         [](const ::testing::TestParamInfo<scene_case>& info) {
                           std::string name = info.param.rom;
                           return name.substr(0, name.find('.'));
                         });

}  // namespace
