#include "sound/audio_mixer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "sound/audio_mixer_internal.h"
#include "sound/fm_internal.h"
#include "sound/psg.h"
#include "sound/psg_internal.h"

namespace {

// Every process of this program logs the writes the mixer applies to a file
// of its own, set before the first frame is rendered.
std::string applied_log_path() {
  // The process id in the name gives each process its own log; the lambda runs once, so later
  // calls return the same path.
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/audio_mixer_test_applied." + std::to_string(getpid()) + ".log";
  }();
  return path;
}
// Runs during static initialisation, so the variable is set before any test renders a frame; the
// log is deleted when the process exits normally.
const bool log_armed = [] {
  setenv("GENESIS_AUDIO_APPLIEDDUMP", applied_log_path().c_str(), 1);
  std::atexit([] { std::remove(applied_log_path().c_str()); });
  return true;
}();

// The log lines written since the previous call.
std::vector<std::string> new_applied_lines() {
  // Byte offset already returned; it persists across calls, so each call yields only lines
  // appended since the previous one.
  static std::streamoff seen = 0;
  std::ifstream in(applied_log_path());
  in.seekg(seen);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  // getline stops with the eof flag set, and seekg does nothing on a failed stream until clear()
  // resets it.
  in.clear();
  in.seekg(0, std::ios::end);
  seen = in.tellg();
  return lines;
}

struct out_buffers {
  std::vector<fm_frame> fm = std::vector<fm_frame>(AUDIO_FM_CAPACITY);
  std::vector<i16> psg = std::vector<i16>(AUDIO_PSG_CAPACITY);
  // A value that no render yields, so a count that was never written shows up in a failed
  // expectation.
  u64 fm_count = 12345;
  u64 psg_count = 12345;
  void render(u32 frame_mc = AUDIO_FRAME_MC) {
    audio_render_frame(frame_mc, fm.data(), fm.size(), &fm_count, psg.data(), psg.size(), &psg_count);
  }
};

// After a render the queue holds only the writes carried into the next frame, so draining returns
// exactly those.
std::vector<audio_write> drain_queue() {
  std::vector<audio_write> out;
  audio_write w;
  while (audio_queue_pop(&w)) out.push_back(w);
  return out;
}

class Mixer : public ::testing::Test {
 protected:
  // The warm-up render reads the switches and opens the log; the reset afterwards and the
  // discarded lines keep that frame out of each test.
  void SetUp() override {
    ASSERT_TRUE(log_armed);
    audio_queue_clear();
    audio_reset();
    out_buffers warm;
    warm.render();  // reads the switches and opens the log
    audio_reset();
    new_applied_lines();
  }
};

TEST_F(Mixer, AFrameWithoutWrites) {
  out_buffers b;
  b.render();
  // The span is 895780 clocks, which is 3732 PSG samples of 240 clocks with 100 over; 888 FM
  // samples leave 676, consistent with 1008 clocks per FM sample.
  EXPECT_EQ(b.psg_count, 3732u);
  EXPECT_EQ(b.fm_count, 888u);
  EXPECT_EQ(psg_internal.clock_rem, 0u);  // the 100 clocks left over are dropped
  EXPECT_EQ(fm_internal.clock_rem, 676u);
  EXPECT_EQ(psg_pending(), 0u);
  EXPECT_EQ(fm_pending(), 0u);
  for (int i = 0; i < 3732; ++i) ASSERT_EQ(b.psg[i], 0);
  b.render();
  EXPECT_EQ(b.psg_count, 3732u);
  // 676 + 895780 = 896456 clocks, enough for 889 FM samples.
  EXPECT_EQ(b.fm_count, 889u);  // the FM remainder carries over
  EXPECT_TRUE(new_applied_lines().empty());
}

TEST_F(Mixer, CompareOrdersByTimeThenArrival) {
  const struct {
    u32 mc_a, arr_a, mc_b, arr_b;
    int expect;
  } cases[] = {
      {1, 9, 2, 0, -1}, {2, 0, 1, 9, 1}, {5, 1, 5, 2, -1},
      {5, 2, 5, 1, 1},  {5, 3, 5, 3, 0}, {0x80000000u, 0, 1, 1, 1},  // unsigned comparison
  };
  // Each case builds two drained writes that differ only in time and arrival index; the sign of
  // the comparison must match expect.
  for (const auto& c : cases) {
    const audio_drained a{{c.mc_a, 4, 0, 0}, c.arr_a};
    const audio_drained b{{c.mc_b, 4, 0, 0}, c.arr_b};
    EXPECT_EQ(audio_write_compare(&a, &b), c.expect) << c.mc_a << "/" << c.arr_a;
  }
}

TEST_F(Mixer, PairGuardAndOrdering) {
  struct write {
    u32 mc;
    u8 kind, value;
  };
  const struct {
    const char* what;
    std::vector<write> writes;
    std::vector<std::string> applied;
  } cases[] = {
      {"an address write takes the time of its data write, past other kinds",
       {{1000, 0, 0x28}, {2000, 4, 0x9F}, {5000, 1, 0x00}},
       {"f=0 APP PSG $9F cyc=2000 pi=1", "f=0 APP FM  p0 $28 cyc=5000 pi=0", "f=0 APP FM  p1 $00 cyc=5000 pi=2"}},
      {"another address write of the same part ends the search",
       {{1000, 0, 0x30}, {3000, 0, 0x40}, {5000, 1, 0x7F}},
       {"f=0 APP FM  p0 $30 cyc=1000 pi=0", "f=0 APP FM  p0 $40 cyc=5000 pi=1", "f=0 APP FM  p1 $7F cyc=5000 pi=2"}},
      {"part II looks for part II data",
       {{1000, 2, 0xB4}, {2000, 1, 0x11}, {4000, 3, 0xC0}},
       {"f=0 APP FM  p1 $11 cyc=2000 pi=1", "f=0 APP FM  p2 $B4 cyc=4000 pi=0", "f=0 APP FM  p3 $C0 cyc=4000 pi=2"}},
      {"an address write takes its data write's time even when that is earlier",
       {{9000, 0, 0x22}, {100, 1, 0x08}, {100, 4, 0x80}},
       {"f=0 APP FM  p0 $22 cyc=100 pi=0", "f=0 APP FM  p1 $08 cyc=100 pi=1", "f=0 APP PSG $80 cyc=100 pi=2"}},
      {"equal times apply in arrival order, late stamps after",
       {{700, 4, 0x81}, {500, 4, 0x82}, {500, 0, 0x2B}, {500, 1, 0x00}, {500, 4, 0x83}},
       {"f=0 APP PSG $82 cyc=500 pi=1", "f=0 APP FM  p0 $2B cyc=500 pi=2", "f=0 APP FM  p1 $00 cyc=500 pi=3",
        "f=0 APP PSG $83 cyc=500 pi=4", "f=0 APP PSG $81 cyc=700 pi=0"}},
  };
  // Pair guard: an FM address write is applied at the time of the next data write of its own part,
  // searching past other kinds, and pi records arrival order.
  for (const auto& c : cases) {
    audio_reset();
    for (const write& w : c.writes) audio_queue_push(w.mc, w.kind, w.value);
    out_buffers b;
    b.render();
    EXPECT_EQ(new_applied_lines(), c.applied) << c.what;
    EXPECT_TRUE(drain_queue().empty()) << c.what;
  }
}

TEST_F(Mixer, WritesBeyondTheSpanOpenTheNextFrame) {
  audio_queue_push(100, 4, 0x9F);
  audio_queue_push(900000, 4, 0x90);
  audio_queue_push(895000, 1, 0xF0);
  audio_queue_push(895700, 0, 0x28);  // its data write is late: the pair moves together
  audio_queue_push(1000000, 1, 0x01);
  out_buffers b;
  b.render();
  EXPECT_EQ(new_applied_lines(),
            (std::vector<std::string>{"f=0 APP PSG $9F cyc=100 pi=0", "f=0 APP FM  p1 $F0 cyc=895000 pi=2"}));
  const std::vector<audio_write> carried = drain_queue();
  ASSERT_EQ(carried.size(), 3u);
  // Late writes are restamped relative to the next frame: 900000 - 895780 = 4220.
  EXPECT_EQ(carried[0].mc, 4220u);
  EXPECT_EQ(carried[0].kind, 4);
  EXPECT_EQ(carried[0].value, 0x90);
  EXPECT_EQ(carried[1].mc, 1000000u - AUDIO_FRAME_MC);
  EXPECT_EQ(carried[1].kind, 0);
  EXPECT_EQ(carried[2].mc, 1000000u - AUDIO_FRAME_MC);
  EXPECT_EQ(carried[2].kind, 1);

  // Put back, they come ahead of the next frame's own writes in arrival order.
  audio_queue_push_batch(carried.data(), carried.size());
  audio_queue_push(4220, 4, 0x9F);
  b.render();
  EXPECT_EQ(new_applied_lines(),
            (std::vector<std::string>{"f=0 APP PSG $90 cyc=4220 pi=0", "f=0 APP PSG $9F cyc=4220 pi=3",
                                      "f=0 APP FM  p0 $28 cyc=104220 pi=1", "f=0 APP FM  p1 $01 cyc=104220 pi=2"}));
}

TEST_F(Mixer, TrailingAddressWriteWaitsForItsData) {
  audio_queue_push(100, 0, 0x22);
  audio_queue_push(200, 1, 0x00);
  audio_queue_push(300, 0, 0xB4);
  out_buffers b;
  b.render();
  EXPECT_EQ(new_applied_lines().size(), 2u);
  const std::vector<audio_write> carried = drain_queue();
  ASSERT_EQ(carried.size(), 1u);
  // A trailing address write with no data write carries over stamped at the start of the next
  // frame, not relative to its own time.
  EXPECT_EQ(carried[0].mc, 0u);
  EXPECT_EQ(carried[0].kind, 0);
  EXPECT_EQ(carried[0].value, 0xB4);

  // Only late writes: every one moves.
  audio_queue_push(895781, 4, 0x01);
  // Both stamps fall past 895780, so nothing is applied and both carry over.
  audio_queue_push(895780 * 2, 4, 0x02);
  b.render();
  EXPECT_TRUE(new_applied_lines().empty());
  EXPECT_EQ(drain_queue().size(), 2u);

  // A write stamped exactly at the span's end is the span's last: it stays.
  audio_queue_push(895780, 4, 0x03);
  b.render();
  EXPECT_EQ(new_applied_lines(), (std::vector<std::string>{"f=0 APP PSG $03 cyc=895780 pi=0"}));
  EXPECT_TRUE(drain_queue().empty());
}

TEST_F(Mixer, EachChipRunsExactlyUpToItsOwnWrites) {
  // Tone 0 at full volume from master clock 2,405: ten PSG samples are due
  // before it, whatever the FM writes in between do.
  audio_queue_push(2405, 4, 0x90);
  // FM pairs at 1500 and 100000 fall around the PSG write but must not move where the PSG stops
  // running.
  audio_queue_push(1500, 0, 0x22);
  audio_queue_push(1500, 1, 0x00);
  audio_queue_push(100000, 0, 0x27);
  audio_queue_push(100000, 1, 0x00);
  out_buffers b;
  b.render();
  ASSERT_EQ(b.psg_count, 3732u);
  // 2405 / 240 is just over 10, so samples 0 to 9 are silent and sample 10 carries the tone.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(b.psg[i], 0) << i;
  EXPECT_NE(b.psg[10], 0);
  EXPECT_EQ(b.fm_count, 888u);
}

TEST_F(Mixer, CapacitiesLimitTheReadOutAndTheRestWaits) {
  out_buffers b;
  u64 fm_total = 0;
  for (int f = 0; f < 5; ++f) {
    u64 fm_count = 0, psg_count = 0;
    // With null buffers nothing is read out, so FM samples pile up in the pending store frame
    // after frame.
    audio_render_frame(AUDIO_FRAME_MC, nullptr, AUDIO_FM_CAPACITY, &fm_count, nullptr, AUDIO_PSG_CAPACITY, &psg_count);
    fm_total = fm_pending();
  }
  ASSERT_GT(fm_total, AUDIO_FM_CAPACITY);
  b.render();
  EXPECT_EQ(b.fm_count, AUDIO_FM_CAPACITY);
  // The sixth frame adds 889 samples; only AUDIO_FM_CAPACITY of the accumulated total is read out
  // and the rest keeps waiting.
  EXPECT_EQ(fm_pending(), fm_total + 889 - AUDIO_FM_CAPACITY);
  EXPECT_EQ(b.psg_count, 8192u);  // the PSG ring stopped when it was full

  // Small capacities, and absent count pointers.
  audio_render_frame(AUDIO_FRAME_MC, b.fm.data(), 10, &b.fm_count, b.psg.data(), 7, nullptr);
  EXPECT_EQ(b.fm_count, 10u);
  // The PSG capacity of 7 caps the read-out; the remaining 3725 samples stay pending, and a null
  // count pointer is accepted.
  EXPECT_EQ(psg_pending(), 3732u - 7);
}

// The switches are read once per process: each case runs in a fresh child.
struct toggle_case {
  const char* variable;
  const char* value;
  const char* line;
};

void expect_toggle_behaviour(const toggle_case& c, bool (*check)()) {
  // The threadsafe style re-executes the test binary, so the child re-reads the switches, gets a
  // fresh log path and can set the variable before its first render.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv(c.variable, c.value, 1);
        audio_queue_clear();
        audio_reset();
        std::exit(check() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), c.line);
}

TEST(MixerToggles, NoSpreadAppliesLateWritesInThisFrame) {
  expect_toggle_behaviour(
      {"GENESIS_MIXER_NO_SPREAD", "1", "\\[MIXER-TOGGLE\\] no_spread=1 no_pairguard=0 no_leftover=0 no_clamp=0\n"}, [] {
        // Without spreading, both the write past the span and the trailing address write are
        // applied this frame, and the PSG runs to 900000 / 240 = 3750 samples.
        audio_queue_push(900000, 4, 0x90);
        audio_queue_push(300, 0, 0x22);
        out_buffers b;
        b.render();
        const auto lines = new_applied_lines();
        // The PSG ran up to the late write and no further; the trailing
        // address write stays too.
        return lines.size() == 2 && lines[1] == "f=0 APP PSG $90 cyc=900000 pi=0" && b.psg_count == 900000 / 240 &&
               drain_queue().empty();
      });
}

TEST(MixerToggles, NoPairGuardKeepsAddressTimes) {
  expect_toggle_behaviour({"GENESIS_MIXER_NO_PAIRGUARD", "yes", "no_pairguard=1"}, [] {
    audio_queue_push(1000, 0, 0x28);
    audio_queue_push(5000, 1, 0x00);
    out_buffers b;
    b.render();
    const auto lines = new_applied_lines();
    return lines.size() == 2 && lines[0] == "f=0 APP FM  p0 $28 cyc=1000 pi=0";
  });
}

TEST(MixerToggles, NoLeftoverKeepsThePsgRemainder) {
  expect_toggle_behaviour({"GENESIS_MIXER_NO_LEFTOVER", "1", "no_leftover=1"}, [] {
    out_buffers b;
    b.render();
    // With the leftover kept, the 100 clocks per frame accumulate to 200 over two frames instead
    // of being dropped.
    const bool first = b.psg_count == 3732 && psg_internal.clock_rem == 100;
    b.render();
    return first && b.psg_count == 3732 && psg_internal.clock_rem == 200;
  });
}

TEST(MixerToggles, NoClampIsOnlyReported) {
  expect_toggle_behaviour({"GENESIS_MIXER_NO_CLAMP", "1", "no_clamp=1"}, [] {
    audio_queue_push(10, 4, 0x90);
    out_buffers b;
    b.render();
    // The render matches the unswitched case: same sample count and no PSG remainder; the switch
    // only shows in the report line.
    return b.psg_count == 3732 && b.psg[0] == 314 && psg_internal.clock_rem == 0;
  });
}

TEST(MixerToggles, OffValuesPrintNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // "0" and an empty value leave both switches off, and the anchored pattern requires stderr to
  // hold nothing but the final marker.
  EXPECT_EXIT(
      {
        setenv("GENESIS_MIXER_NO_SPREAD", "0", 1);
        setenv("GENESIS_MIXER_NO_CLAMP", "", 1);
        out_buffers b;
        b.render();
        std::fprintf(stderr, "done\n");
        std::exit(audio_toggles.no_spread == 0 && audio_toggles.no_clamp == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^done\n$");
}

}  // namespace
