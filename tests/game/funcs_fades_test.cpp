// The colour routines on synthetic work RAM and ROM through the real bus:
// loading colours, queueing and removing fade jobs, the per-frame step of
// the fades through the ROM's curves, the colour cycles, and the shared RTS.
#include "core/m68k_regs.h"
#include "tests/support/game_fixture.h"

using namespace game_fixture;

namespace {

constexpr u32 BUFFER = 0xFF338A;
constexpr u32 FLAGS = 0xFF0032;
constexpr u32 FADE_COUNT = 0xFF2E7A;
constexpr u32 JOBS = 0xFF2E7C;
constexpr u32 CYCLE_COUNT = 0xFF2E50;
constexpr u32 CYCLES = 0xFF2E52;
constexpr u32 SOURCE = 0xFF1000;  // source colours in work RAM
constexpr u32 SOURCE2 = 0xFF1100;
constexpr u32 CURVES = 0x010000;  // curve s at CURVES + 8s

// Curve s scales an intensity i to (i * s) / 11, so curve 11 is the
// identity and every step leaves a distinct picture.
u8 curve(u32 s, u32 i) { return static_cast<u8>(i * s / 11); }
u16 faded(u16 c, u32 s) {
  const u32 v = c >> 1;
  return static_cast<u16>((curve(s, (v >> 8) & 7) << 9) | (curve(s, (v >> 4) & 7) << 5) | (curve(s, v & 7) << 1));
}

struct Colours : GameTest {
  void SetUp() override {
    GameTest::SetUp();
    for (u32 s = 0; s < 12; ++s) {
      rom_long(0x054C0C + 4 * s, CURVES + 8 * s);
      for (u32 i = 0; i < 8; ++i) rom_image[CURVES + 8 * s + i] = curve(s, i);
    }
    for (u32 i = 0; i < 64; ++i) ram_word(SOURCE + 2 * i, static_cast<u16>((i * 0x0246) & 0x0EEE));
    for (u32 i = 0; i < 64; ++i) ram_word(SOURCE2 + 2 * i, static_cast<u16>(0x0EEE - ((i * 0x0222) & 0x0EEE)));
  }
  // The queueing routine with its register arguments.
  static void queue(u32 source, u8 frames, u16 first, u16 count) {
    m68k_regs.a[0] = source;
    m68k_regs.d[0] = frames;
    m68k_regs.d[1] = first;
    m68k_regs.d[2] = count;
    call_routine(0x054E32);
    m68k_regs.a[7] += 4;
  }
  static run_cost frame() {
    const run_cost c = call_routine(0x054B4E);
    m68k_regs.a[7] += 4;
    return c;
  }
};

u32 job(u32 k) { return JOBS + 12 * k; }

TEST_F(Colours, LoadCopiesIntoTheBufferAndAsksForTheUpload) {
  ram(FLAGS) = 0x11;
  m68k_regs.a[0] = SOURCE;
  m68k_regs.d[1] = 0xFFFF0005;
  m68k_regs.d[2] = 0x00010003;
  const run_cost cost = call_routine(0x054D8C);
  for (u32 i = 0; i < 3; ++i) EXPECT_EQ(ram_word_at(BUFFER + 10 + 2 * i), ram_word_at(SOURCE + 2 * i)) << i;
  EXPECT_EQ(ram_word_at(BUFFER + 16), 0);
  EXPECT_EQ(ram_word_at(BUFFER + 8), 0);
  EXPECT_EQ(ram(FLAGS), 0x51);
  EXPECT_EQ(m68k_regs.a[0], SOURCE + 6);
  EXPECT_EQ(m68k_regs.a[1], BUFFER + 16);
  EXPECT_EQ(m68k_regs.d[1], 0xFFFF000Au);
  EXPECT_EQ(m68k_regs.d[2], 0x0001FFFFu);
  EXPECT_EQ(m68k_regs.a[7], STACK - 4);
  EXPECT_EQ(cost.cycles, 4u + 12 + 8 + 4 + 3 * (12 + 10) + 24 + 16);
}

TEST_F(Colours, QueueFillsAJobAndRefusesAFifth) {
  queue(SOURCE, 2, 0, static_cast<u16>(-64));
  EXPECT_EQ(ram_word_at(FADE_COUNT), 1);
  EXPECT_EQ(ram_long_at(job(0)), SOURCE);
  EXPECT_EQ(ram_word_at(job(0) + 4), 0x338A);
  EXPECT_EQ(ram_word_at(job(0) + 6), 63);
  EXPECT_EQ(ram(job(0) + 8), 2);
  EXPECT_EQ(ram(job(0) + 9), 2);
  EXPECT_EQ(ram_word_at(job(0) + 10), 0xFF0C);

  ram_word(job(1) + 10, 0x5555);  // a counting-up job clears the step word
  queue(SOURCE2, 0, 16, 16);
  EXPECT_EQ(ram_word_at(FADE_COUNT), 2);
  EXPECT_EQ(ram_long_at(job(1)), SOURCE2);
  EXPECT_EQ(ram_word_at(job(1) + 4), 0x338A + 32);
  EXPECT_EQ(ram_word_at(job(1) + 6), 15);
  EXPECT_EQ(ram_word_at(job(1) + 8), 0x0000);
  EXPECT_EQ(ram_word_at(job(1) + 10), 0);

  queue(SOURCE, 1, 0, 1);
  queue(SOURCE, 1, 0, 1);
  EXPECT_EQ(ram_word_at(FADE_COUNT), 4);
  u8 before[0x40];
  std::memcpy(before, &ram(FADE_COUNT), sizeof before);
  queue(0xFF1234, 5, 3, 3);
  EXPECT_EQ(std::memcmp(before, &ram(FADE_COUNT), sizeof before), 0);
}

TEST_F(Colours, RemoveTakesTheFirstMatchingJobOut) {
  auto fill = [](u32 k, u32 source) {
    ram_long(job(k), source);
    for (u32 i = 4; i < 12; ++i) ram(job(k) + i) = static_cast<u8>(0x10 * k + i);
  };
  // No match: nothing changes.
  fill(0, SOURCE);
  fill(1, SOURCE2);
  ram_word(FADE_COUNT, 2);
  u8 before[0x40];
  std::memcpy(before, &ram(FADE_COUNT), sizeof before);
  m68k_regs.a[0] = 0xFF7777;
  call_routine(0x054E7C);
  EXPECT_EQ(std::memcmp(before, &ram(FADE_COUNT), sizeof before), 0);

  // Three jobs, the first two of the same source: the first goes, the later
  // ones move down and the former last slot keeps its bytes.
  SetUp();
  fill(0, SOURCE);
  fill(1, SOURCE);
  fill(2, SOURCE2);
  ram_word(FADE_COUNT, 3);
  u8 second[12], third[12];
  std::memcpy(second, &ram(job(1)), 12);
  std::memcpy(third, &ram(job(2)), 12);
  m68k_regs.a[0] = SOURCE;
  const run_cost cost = call_routine(0x054E7C);
  EXPECT_EQ(ram_word_at(FADE_COUNT), 2);
  EXPECT_EQ(std::memcmp(&ram(job(0)), second, 12), 0);
  EXPECT_EQ(std::memcmp(&ram(job(1)), third, 12), 0);
  EXPECT_EQ(std::memcmp(&ram(job(2)), third, 12), 0);
  EXPECT_EQ(m68k_regs.a[7], STACK - 4);
  EXPECT_EQ(cost.cycles, 12u + 12 + 10 + 4 + 4 + 14 + 10 + 20 + 10 + 2 * (3 * 24 + 10) + 10 + 16);

  // An empty list: the count read and a return.
  SetUp();
  EXPECT_EQ(call_routine(0x054E7C).cycles, 12u + 12 + 10 + 16);
}

TEST_F(Colours, CountingUpJobStepsEveryCallAndEndsOnTheTwelfth) {
  queue(SOURCE, 0, 8, 4);
  for (u32 n = 1; n <= 11; ++n) {
    ram(FLAGS) = 0;
    frame();
    EXPECT_EQ(ram(FLAGS), 0x40) << n;
    EXPECT_EQ(ram_word_at(FADE_COUNT), 1) << n;
    EXPECT_EQ(ram_word_at(job(0) + 10), n) << n;
    for (u32 i = 0; i < 4; ++i) ASSERT_EQ(ram_word_at(BUFFER + 16 + 2 * i), faded(ram_word_at(SOURCE + 2 * i), n)) << n;
  }
  EXPECT_EQ(ram_word_at(BUFFER + 14), 0);
  EXPECT_EQ(ram_word_at(BUFFER + 24), 0);
  frame();
  EXPECT_EQ(ram_word_at(FADE_COUNT), 0);
  for (u32 i = 0; i < 4; ++i) EXPECT_EQ(ram_word_at(BUFFER + 16 + 2 * i), ram_word_at(SOURCE + 2 * i));
}

TEST_F(Colours, CountingDownJobStepsEveryThirdCallFromCurveEleven) {
  queue(SOURCE, 2, 0, static_cast<u16>(-64));
  for (u32 i = 0; i < 64; ++i) ram_word(BUFFER + 2 * i, 0x0EEE);
  frame();
  frame();
  EXPECT_EQ(ram_word_at(BUFFER), 0x0EEE);
  EXPECT_EQ(ram(job(0) + 9), 0);
  u32 step = 11;
  for (u32 call = 3; call <= 36; ++call) {
    frame();
    if (call % 3 != 0) continue;
    for (u32 i = 0; i < 64; ++i)
      ASSERT_EQ(ram_word_at(BUFFER + 2 * i), faded(ram_word_at(SOURCE + 2 * i), step)) << call;
    EXPECT_EQ(ram(job(0) + 11), step) << call;
    step -= 1;
  }
  EXPECT_EQ(ram_word_at(FADE_COUNT), 1);  // step 0 taken
  frame();
  frame();
  EXPECT_EQ(ram_word_at(FADE_COUNT), 1);
  frame();
  EXPECT_EQ(ram_word_at(FADE_COUNT), 0);  // the step would become -1
}

TEST_F(Colours, FinishedJobMakesRoomAndTheNextIsSteppedInTheSameCall) {
  queue(SOURCE, 0, 0, 2);
  queue(SOURCE2, 0, 8, 2);
  ram_word(job(0) + 10, 11);  // the first job's next step would be 12
  ram_word(job(1) + 10, 3);
  u8 stale[12];
  std::memcpy(stale, &ram(job(1)), 12);
  const run_cost cost = frame();
  EXPECT_EQ(ram_word_at(FADE_COUNT), 1);
  EXPECT_EQ(ram_long_at(job(0)), SOURCE2);
  EXPECT_EQ(ram_word_at(job(0) + 10), 4);
  for (u32 i = 0; i < 2; ++i) EXPECT_EQ(ram_word_at(BUFFER + 16 + 2 * i), faded(ram_word_at(SOURCE2 + 2 * i), 4)) << i;
  EXPECT_EQ(ram_word_at(BUFFER), 0);                   // the finished job writes nothing more
  EXPECT_EQ(std::memcmp(&ram(job(1)), stale, 12), 0);  // not visited
  EXPECT_EQ(m68k_regs.a[7], STACK);
  EXPECT_EQ(unwind_count_main, 0);

  // Cycles: the finished job with its removal, then the moved job's step.
  // The job loop is entered at its DBF.
  const u32 head = 16 + 12 + 10 + 24 + 10 + 10;
  const u32 due = 16 + 10 + 20 + 12 + 4 + 12 + 4 + 12;
  const u32 up = 12 + 10 + 12 + 4 + 12 + 8 + 10;
  const u32 removal = 12 + 12 + 10 + 4 + 4 + 14 + 10 + 20 + 10 + (3 * 24 + 10) + 10 + 16;
  const u32 finished = due + up + 40 + 12 + removal + 18 + 44 + 10;
  const u32 colour = 8 + 8 + 4 + 4 + 22 + 8 + 14 + 22 + 4 + 8 + 14 + 4 + 14 + 8 + 4 + 14 + 14 + 4 + 8 + 8 + 10;
  const u32 stepped = due + up + 4 + 4 + 8 + 18 + 2 * colour + 8 + 10;
  EXPECT_EQ(cost.cycles, head + finished + stepped + 16);
}

TEST_F(Colours, PendingFadesHoldTheCyclesBack) {
  // A rotating cycle over three colours, due on every call.
  rom_image[0x011000 + 1] = 3;
  rom_image[0x011000 + 3] = 0x00;
  ram_long(CYCLES, 0x011000);
  ram_word(CYCLES + 4, 0x338A + 4);
  ram_word(CYCLE_COUNT, 1);
  for (u16 i = 0; i < 3; ++i) ram_word(BUFFER + 2 * i, static_cast<u16>(0x100 + i));
  queue(SOURCE, 0, 32, 1);
  ram_word(job(0) + 10, 10);
  frame();  // step 11
  EXPECT_EQ(ram_word_at(BUFFER), 0x100);
  EXPECT_EQ(ram(CYCLES + 9), 0);
  frame();  // removal
  EXPECT_EQ(ram_word_at(FADE_COUNT), 0);
  EXPECT_EQ(ram_word_at(BUFFER), 0x100);
  ram(FLAGS) = 0;
  frame();  // the cycle turns
  EXPECT_EQ(ram_word_at(BUFFER), 0x102);
  EXPECT_EQ(ram_word_at(BUFFER + 2), 0x100);
  EXPECT_EQ(ram_word_at(BUFFER + 4), 0x101);
  EXPECT_EQ(ram(FLAGS), 0x40);
}

struct cycle_case {
  u8 flags;  // description flags byte
  u16 phase;
  u16 first;  // low word of the first colour written
  u16 after[5];
  u16 phase_after;
};

TEST_F(Colours, CycleModesRotateOrFeedFromTheSequence) {
  // Buffer words 0-4 hold $100-$104; the sequence is $A0, $A1, $A2 (m = 3).
  const cycle_case cases[] = {
      // rotate up over n = 3 ending at colour 2: 0 1 2 -> 2 0 1
      {0x00, 0, 0x338A + 4, {0x102, 0x100, 0x101, 0x103, 0x104}, 0},
      // rotate down over n = 3 from colour 1: 1 2 3 -> 2 3 1
      {0x01, 0, 0x338A + 2, {0x100, 0x102, 0x103, 0x101, 0x104}, 0},
      // sequence forwards from colour 1, phase 4 (the last word, then the start)
      {0x80, 4, 0x338A + 2, {0x100, 0xA2, 0xA0, 0xA1, 0x104}, 0},
      // sequence backwards below colour 4, phase 2
      {0x81, 2, 0x338A + 8, {0x100, 0xA0, 0xA2, 0xA1, 0x104}, 4},
  };
  for (const auto& c : cases) {
    SetUp();
    for (u16 i = 0; i < 5; ++i) ram_word(BUFFER + 2 * i, static_cast<u16>(0x100 + i));
    rom_image[0x011001] = 3;
    rom_image[0x011002] = 3;
    rom_image[0x011003] = c.flags;
    for (u16 i = 0; i < 3; ++i) rom_word(0x011004 + 2 * i, static_cast<u16>(0xA0 + i));
    ram_long(CYCLES, 0x011000);
    ram_word(CYCLES + 4, c.first);
    ram_word(CYCLES + 6, c.phase);
    ram(CYCLES + 8) = 4;
    ram_word(CYCLE_COUNT, 1);
    frame();
    for (u32 i = 0; i < 5; ++i) EXPECT_EQ(ram_word_at(BUFFER + 2 * i), c.after[i]) << int{c.flags} << " " << i;
    EXPECT_EQ(ram_word_at(CYCLES + 6), c.phase_after) << int{c.flags};
    EXPECT_EQ(ram(CYCLES + 9), 4) << int{c.flags};
  }
}

TEST_F(Colours, SequenceCycleWalksThroughItsColours) {
  rom_image[0x011001] = 2;  // n
  rom_image[0x011002] = 3;  // m
  rom_image[0x011003] = 0x80;
  for (u16 i = 0; i < 3; ++i) rom_word(0x011004 + 2 * i, static_cast<u16>(0xA0 + i));
  ram_long(CYCLES, 0x011000);
  ram_word(CYCLES + 4, 0x338A);
  ram_word(CYCLE_COUNT, 1);
  const u16 want[3][2] = {{0xA0, 0xA1}, {0xA1, 0xA2}, {0xA2, 0xA0}};
  const u16 phases[3] = {2, 4, 0};
  for (u32 n = 0; n < 3; ++n) {
    frame();
    EXPECT_EQ(ram_word_at(BUFFER), want[n][0]) << n;
    EXPECT_EQ(ram_word_at(BUFFER + 2), want[n][1]) << n;
    EXPECT_EQ(ram_word_at(BUFFER + 4), 0) << n;
    EXPECT_EQ(ram_word_at(CYCLES + 6), phases[n]) << n;
  }
}

TEST_F(Colours, CyclesCountDownAndReloadFromTheRandomSource) {
  // Two records: one waiting (countdown 3), one due with a random reload.
  rom_image[0x011001] = 1;
  rom_image[0x011003] = 0x02;
  ram_long(CYCLES, 0x011000);
  ram(CYCLES + 8) = 9;
  ram(CYCLES + 9) = 3;
  ram_long(CYCLES + 10, 0x011000);
  ram_word(CYCLES + 14, 0x338A);
  ram(CYCLES + 18) = 9;
  ram(CYCLES + 19) = 0;
  ram_word(CYCLE_COUNT, 2);
  const struct {
    u16 frame_low, position;
    u32 source;
  } cases[] = {
      {0x4005, 0x0010, 0x054CDE + 0x15}, {0x0000, 0xFFF0, 0x054CDE - 0x10}, {0x3FFF, 0x4001, 0x054CDE - 0x8000}};
  for (const auto& c : cases) {
    ram(CYCLES + 9) = 3;
    ram(CYCLES + 19) = 0;
    ram_word(0xFF0036, c.frame_low);
    ram_word(0xFF2DEE, c.position);
    rom_image[c.source] = 0xF7;
    frame();
    EXPECT_EQ(ram(CYCLES + 9), 2) << c.source;
    EXPECT_EQ(ram(CYCLES + 19), 0x06) << c.source;  // $F7 AND $0E
    rom_image[c.source] = 0;
  }
  // The waiting record alone: counts and loop overhead only.
  ram(CYCLES + 9) = 3;
  ram_word(CYCLE_COUNT, 1);
  const run_cost cost = frame();
  EXPECT_EQ(cost.cycles, 16u + 12 + 10 + 16 + 12 + 10 + 24 + 4 + 16 + 10 + 8 + 10 + 16);
}

TEST_F(Colours, NothingPendingIsTwoCountReads) {
  ram(FLAGS) = 0x01;
  const run_cost cost = frame();
  EXPECT_EQ(ram(FLAGS), 0x01);
  EXPECT_EQ(cost.cycles, 16u + 12 + 10 + 16 + 12 + 10 + 16);
  EXPECT_EQ(cost.insns, 7u);
}

TEST_F(Colours, SharedReturnAtEveryAddress) {
  for (u32 address : {0x054560u, 0x056822u, 0x059A48u, 0x066B28u, 0x066C62u, 0x068296u}) {
    SetUp();
    const run_cost cost = call_routine(address);
    EXPECT_EQ(cost.cycles, 16u) << std::hex << address;
    EXPECT_EQ(cost.insns, 1u) << std::hex << address;
    EXPECT_EQ(m68k_regs.a[7], STACK - 4) << std::hex << address;
    EXPECT_EQ(unwind_count_main, 0) << std::hex << address;
    EXPECT_EQ(dispatch_minimal_misses, 0u) << std::hex << address;
  }
  // A drop count of 8 left by the caller's code unwinds two frames.
  stack_drop = 8;
  call_direct(func_054560);
  EXPECT_EQ(unwind_count_main, 2);
  EXPECT_EQ(stack_drop, 0);
}

}  // namespace
