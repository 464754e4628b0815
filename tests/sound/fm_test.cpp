#include "sound/fm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "sound/fm_internal.h"
#include "sound/fmkit/opnx.h"

namespace {

// Register/value pairs of part I: channel 1 as a plain sine-like tone at
// about 440 Hz (algorithm 7, one operator audible), keyed on.
const u8 kNote[][2] = {
    // clang-format off
    {0x22, 0x00}, {0x27, 0x00}, {0x28, 0x00}, {0x30, 0x01}, {0x34, 0x01}, {0x38, 0x01},
    {0x3C, 0x01}, {0x40, 0x7F}, {0x44, 0x7F}, {0x48, 0x7F}, {0x4C, 0x00}, {0x50, 0x1F},
    {0x54, 0x1F}, {0x58, 0x1F}, {0x5C, 0x1F}, {0x60, 0x00}, {0x64, 0x00}, {0x68, 0x00},
    {0x6C, 0x00}, {0x70, 0x00}, {0x74, 0x00}, {0x78, 0x00}, {0x7C, 0x00}, {0x80, 0x0F},
    {0x84, 0x0F}, {0x88, 0x0F}, {0x8C, 0x0F}, {0xB0, 0x07}, {0xB4, 0xC0}, {0xA4, 0x24},
    {0xA0, 0x3B}, {0x28, 0xF0},
    // clang-format on
};

void play_note() {
  for (const auto& rv : kNote) {
    fm_write(0, rv[0]);
    fm_write(1, rv[1]);
  }
}

std::vector<fm_frame> read_all() {
  std::vector<fm_frame> out(fm_pending());
  fm_read(out.data(), out.size());
  return out;
}

bool same(const std::vector<fm_frame>& a, const std::vector<fm_frame>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(fm_frame)) == 0);
}

class Fm : public ::testing::Test {
 protected:
  void SetUp() override { fm_init(); }
};

TEST_F(Fm, RunCountsFramesAndCarriesTheRemainder) {
  struct step {
    u32 clocks;
    u64 frames;
    u32 rem;
  };
  const std::vector<std::vector<step>> cases = {
      {{1007, 0, 1007}, {1, 1, 0}},
      {{895780, 888, 676}, {895780, 888 + 889, 344}},
      {{0, 0, 0}, {2016, 2, 0}, {64 * 1008 + 1, 66, 1}},
      {{0xFFFFFFFFu, FM_RING_FRAMES, 0xFFFFFFFFu % 1008}},  // the ring caps the count
  };
  for (const auto& seq : cases) {
    fm_init();
    u64 total = 0;
    for (const step& s : seq) {
      fm_run(s.clocks);
      total = s.frames;
      EXPECT_EQ(fm_pending(), total) << "after " << s.clocks;
      EXPECT_EQ(fm_internal.clock_rem, s.rem) << "after " << s.clocks;
    }
  }
}

TEST_F(Fm, ScaleAndFilterEdgeValues) {
  const struct {
    i32 x_prev, y_prev, s;
    i16 out;
    i32 x_after;
  } cases[] = {
      // clang-format off
      {0, 0, -1, 0, 0},  // -195/256 truncates to 0, not -1
      {0, 0, 1, 0, 0},
      {0, 0, -2, 0, -1},            // x = -1; y = -9484/65536 truncates to 0
      {0, 0, -132, -14, -100},      // y = -14.47 truncates to -14
      {0, 0, 256, 28, 195},         // 195 * 9484 / 65536 = 28.2
      {100, 1000, 0, 725, 0},       // (100 * 9484 + 1000 * 46568) / 65536 = 725.04
      {76171, 32767, 100000, 32767, 76171},     // full scale clamps high
      {-76171, -32768, -100000, -32768, -76171}, // and low
      {2147483647, 2147483647, 2147483647, 32767, 1635778559},  // needs 64-bit intermediates
      {-2147483647 - 1, -2147483647 - 1, -2147483647 - 1, -32768, -1635778560},
      // clang-format on
  };
  for (const auto& k : cases) {
    for (u32 c = 0; c < 2; ++c) {
      fm_internal.x_prev[c] = k.x_prev;
      fm_internal.y_prev[c] = k.y_prev;
      EXPECT_EQ(fm_filter_step(c, k.s), k.out) << "s=" << k.s << " c=" << c;
      EXPECT_EQ(fm_internal.x_prev[c], k.x_after);
      EXPECT_EQ(fm_internal.y_prev[c], k.out);
    }
  }
  // The channels keep their own memory.
  fm_init();
  fm_filter_step(0, 30000);
  EXPECT_EQ(fm_internal.x_prev[1], 0);
  EXPECT_EQ(fm_internal.y_prev[1], 0);
}

TEST_F(Fm, ANoteIsHeardAndIsDeterministic) {
  play_note();
  fm_run(20000 * 1008);
  const std::vector<fm_frame> first = read_all();
  ASSERT_EQ(first.size(), FM_RING_FRAMES);
  int peak = 0;
  for (const fm_frame& f : first) peak = std::max(peak, std::abs(int(f.left)));
  EXPECT_GT(peak, 1000);

  fm_init();
  play_note();
  fm_run(20000 * 1008);
  EXPECT_TRUE(same(read_all(), first));
}

TEST_F(Fm, FullRingStopsTheChip) {
  play_note();
  fm_run(8000 * 1008);
  fm_run(500 * 1008);
  EXPECT_EQ(fm_pending(), 8192u);
  const u64 capped = fm_digest();

  fm_init();
  play_note();
  fm_run(8192 * 1008);
  EXPECT_EQ(fm_digest(), capped);
}

TEST_F(Fm, ReadPartlyThenFully) {
  fm_run(10 * 1008);
  fm_frame buf[16];
  EXPECT_EQ(fm_read(nullptr, 4), 0u);
  EXPECT_EQ(fm_read(buf, 0), 0u);
  EXPECT_EQ(fm_read(buf, 4), 4u);
  EXPECT_EQ(fm_pending(), 6u);
  EXPECT_EQ(fm_read(buf, 16), 6u);
  EXPECT_EQ(fm_pending(), 0u);
  fm_run(8192 * 1008);  // both indexes went back to 0
  EXPECT_EQ(fm_pending(), 8192u);
}

TEST_F(Fm, OnlyPortsZeroToThreeReachTheChip) {
  const u64 base = fm_digest();
  fm_write(4, 0x28);
  fm_write(5, 0xF0);
  fm_write(255, 0xF0);
  EXPECT_EQ(fm_digest(), base);
  fm_write(0, 0xB4);
  fm_write(1, 0x40);
  EXPECT_NE(fm_digest(), base);
}

TEST_F(Fm, DigestCoversGlueStateNotUnreadFrames) {
  play_note();
  fm_run(300 * 1008 + 5);
  const u64 d = fm_digest();
  read_all();
  EXPECT_EQ(fm_digest(), d);
  fm_internal.y_prev[1] ^= 1;
  EXPECT_NE(fm_digest(), d);
}

TEST_F(Fm, BlobRoundTripGivesTheSameStateAndLaterOutput) {
  play_note();
  fm_run(777 * 1008 + 123);
  fm_frame drop[100];
  fm_read(drop, 100);  // the blob holds the unread frames only
  const u64 size = fm_save_blob(nullptr, 0);
  std::vector<u8> blob(size);
  EXPECT_EQ(fm_save_blob(blob.data(), size - 1), 0u);
  ASSERT_EQ(fm_save_blob(blob.data(), size), size);
  const u32 len = blob[0] | (blob[1] << 8) | (blob[2] << 16) | (u32(blob[3]) << 24);
  EXPECT_EQ(len, 809u);  // the kit's serialised YM2612
  EXPECT_EQ(size, len + 28 + 4 * 677u);
  const u64 digest = fm_digest();
  fm_run(2000 * 1008);
  const std::vector<fm_frame> later = read_all();

  fm_init();
  ASSERT_EQ(fm_restore_blob(blob.data(), blob.size()), 1);
  EXPECT_EQ(fm_digest(), digest);
  EXPECT_EQ(fm_pending(), 677u);
  fm_run(2000 * 1008);
  EXPECT_TRUE(same(read_all(), later));
}

TEST_F(Fm, BlobsThatFailTheirChecksChangeNothing) {
  play_note();
  fm_run(50 * 1008);
  std::vector<u8> good(fm_save_blob(nullptr, 0));
  fm_save_blob(good.data(), good.size());
  const u32 len = good[0] | (good[1] << 8) | (good[2] << 16) | (u32(good[3]) << 24);

  auto with_n = [&](u32 n, size_t extra) {
    std::vector<u8> b(len + 28 + 4 * size_t(n) + extra, 0);
    std::memcpy(b.data(), good.data(), len + 24);
    for (int i = 0; i < 4; ++i) b[len + 24 + i] = u8(n >> (8 * i));
    return b;
  };
  std::vector<u8> big_len = good;
  big_len[0] = 0x01;
  big_len[1] = 0x00;
  big_len[2] = 0x10;  // 1,048,577
  big_len[3] = 0x00;

  fm_run(3 * 1008);
  const u64 before = fm_digest();
  const u64 pending = fm_pending();
  const std::vector<u8> five = with_n(5, 0);
  const std::vector<u8> long_by_one = with_n(0, 1);
  const std::vector<u8> too_many = with_n(8193, 0);
  const struct {
    const u8* data;
    u64 size;
    const char* what;
  } bad[] = {
      {nullptr, 100, "null"},
      {good.data(), 3, "shorter than the length field"},
      {big_len.data(), big_len.size(), "length above 1 MiB"},
      {good.data(), len + 27, "cut inside the glue fields"},
      {long_by_one.data(), long_by_one.size(), "one byte too long"},
      {five.data(), five.size() - 4, "one frame short"},
      {too_many.data(), too_many.size(), "8,193 frames"},
  };
  for (const auto& b : bad) EXPECT_EQ(fm_restore_blob(b.data, b.size), 0) << b.what;
  EXPECT_EQ(fm_digest(), before);
  EXPECT_EQ(fm_pending(), pending);
  const std::vector<u8> full = with_n(8192, 0);
  EXPECT_EQ(fm_restore_blob(full.data(), full.size()), 1);
  EXPECT_EQ(fm_pending(), 8192u);
}

TEST_F(Fm, StateFileRoundTripAndShortReads) {
  play_note();
  fm_run(400 * 1008 + 77);
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fm_save_file(f), 1);
  const long size = std::ftell(f);
  std::vector<u8> bytes(size);
  std::rewind(f);
  ASSERT_EQ(std::fread(bytes.data(), 1, size, f), size_t(size));
  std::fclose(f);
  const u32 len = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (u32(bytes[3]) << 24);
  EXPECT_EQ(size_t(size), len + 24u);
  const u64 digest = fm_digest();

  auto load = [](const std::vector<u8>& b, size_t n) {
    std::FILE* t = std::tmpfile();
    if (n) std::fwrite(b.data(), 1, n, t);
    std::rewind(t);
    const int r = fm_load_file(t);
    std::fclose(t);
    return r;
  };

  fm_init();
  fm_run(5 * 1008);
  ASSERT_EQ(load(bytes, bytes.size()), 1);
  EXPECT_EQ(fm_digest(), digest);
  EXPECT_EQ(fm_pending(), 0u);  // a state load empties the ring

  // Cut in the length or the chip state: nothing changes.
  fm_init();
  fm_run(5 * 1008 + 9);
  const u64 fresh = fm_digest();
  for (size_t cut : {size_t(0), size_t(3), size_t(4), size_t(4 + len - 1)}) {
    EXPECT_EQ(load(bytes, cut), 0) << cut;
    EXPECT_EQ(fm_digest(), fresh) << cut;
  }
  std::vector<u8> huge = bytes;
  huge[2] = 0x20;  // length 2 MiB and more
  EXPECT_EQ(load(huge, huge.size()), 0);
  EXPECT_EQ(fm_digest(), fresh);

  // Cut in the glue fields: the chip and the fields read so far are in.
  const i32 x_left = fm_internal.x_prev[0];
  EXPECT_EQ(load(bytes, 4 + len + 6), 0);
  EXPECT_EQ(fm_internal.clock_rem, 77u);
  EXPECT_EQ(fm_internal.x_prev[0], x_left);  // only half of it was there
}

}  // namespace

TEST_F(Fm, WritesTakeEffectAtTheFrameOfTheirRun) {
  // Port writes between runs of any length (shorter than a frame, or
  // thousands of frames), now and then thousands of them between two frames,
  // with the frames read only now and then and the state looked at in
  // between, against a bare kit chip written and run frame by frame.
  std::mt19937 rng(7);
  struct step {
    u32 clocks;                        // the run before the writes
    std::vector<std::array<u8, 2>> w;  // port, value
    bool look;                         // fm_pending or fm_digest after them
  };
  std::vector<step> steps;
  for (u32 i = 0; i < 400; i++) {
    step st{rng() % 4 == 0 ? static_cast<u32>(rng() % 40000) : static_cast<u32>(rng() % 3000), {}, rng() % 30 == 0};
    if (i == 100) st.clocks = 2000000;
    // the burst: a panning to one side first, frequencies after it
    if (i == 200) {
      st.w.push_back({0, 0xB4});
      st.w.push_back({1, 0x80});
      for (u32 k = 0; k < 1500; k++) {
        st.w.push_back({0, 0xA0});
        st.w.push_back({1, static_cast<u8>(rng())});
      }
    }
    for (u32 k = 0, regs = rng() % 6; k < regs; k++) {
      const auto& rv = kNote[rng() % std::size(kNote)];
      u8 val = rv[1];
      if (rv[0] == 0xA0 || rv[0] == 0x40 || rv[0] == 0xB0) val = static_cast<u8>(rng());
      if (rv[0] == 0x28) val = rng() % 2 ? 0xF0 : 0x00;
      st.w.push_back({0, rv[0]});
      st.w.push_back({1, val});
    }
    steps.push_back(std::move(st));
  }
  opnx::chip_interface intf;
  opnx::ym2612 ref(intf);
  std::vector<opnx::frame> raw;
  u32 rem = 0;
  for (const step& st : steps) {
    rem += st.clocks;
    const u32 n = rem / FM_CLOCKS_PER_FRAME;
    rem %= FM_CLOCKS_PER_FRAME;
    raw.resize(raw.size() + n);
    ref.generate(raw.data() + raw.size() - n, n);
    for (const auto& pv : st.w) ref.write(pv[0], pv[1]);
  }
  fm_init();
  std::vector<fm_frame> expect;
  for (const opnx::frame& f : raw) expect.push_back({fm_filter_step(0, f.data[0]), fm_filter_step(1, f.data[1])});
  fm_init();
  std::vector<fm_frame> got;
  for (const step& st : steps) {
    fm_run(st.clocks);
    for (const auto& pv : st.w) fm_write(pv[0], pv[1]);
    if (st.look) {
      if (rng() % 2) fm_digest();
      else EXPECT_LE(fm_pending(), FM_RING_FRAMES);
    }
    if (&st == &steps.back() || rng() % 150 == 0) {
      const std::vector<fm_frame> f = read_all();
      got.insert(got.end(), f.begin(), f.end());
    }
  }
  EXPECT_TRUE(same(got, expect));
}

TEST_F(Fm, RunsThroughASettledFilterMatchFrameByFrameFiltering) {
  // The glue filters a run's frames in passes (the input terms of all
  // frames, then the outputs), from filter memory at rest, settling or
  // beyond the output range. The reference is a second kit chip in the same
  // state whose frames go through fm_filter_step one by one, in integers.
  const struct {
    const char* name;
    i32 x_prev, y_prev;  // both channels' filter memory at the start
    bool dac;            // DAC on at a fixed level
    bool note;           // channel 1 playing
    u8 attack;           // its carrier's attack rate after the key on (0: instant)
    u8 pan = 0xC0;       // its panning: both sides, or one
  } cases[] = {
      // 383 is where the filter rests over a silent YM2612: six channels'
      // ladder offsets of +4 steps each.
      {"silent chip from 0", 0, 0, false, false, 0},
      {"silent chip settling from above", 30000, 32767, false, false, 0},
      {"silent chip settling from below", -30000, -32768, false, false, 0},
      {"output at rest, input memory not", 0, 383, false, false, 0},
      {"memory beyond the output range", 383, 100000, false, false, 0},
      {"memory beyond the output range below", -383, -100000, false, false, 0},
      {"DAC at a fixed level", 0, 0, true, false, 0},
      {"a note playing", 0, 0, false, true, 0},
      {"a slow attack rising out of the rest", 383, 383, false, true, 0x0C},
      {"a note on the left, the right settled", 383, 383, false, true, 0, 0x80},
      {"a note on the right, the left settling", 0, 0, false, true, 0, 0x40},
      {"a slow attack on the left beside the DAC", 0, 0, true, true, 0x0C, 0x80},
  };
  constexpr u32 kFrames = 3000;
  for (const auto& k : cases) {
    fm_init();
    opnx::chip_interface intf;
    opnx::ym2612 ref(intf);
    auto both = [&ref](u8 reg, u8 val) {
      fm_write(0, reg);
      fm_write(1, val);
      ref.write(0, reg);
      ref.write(1, val);
    };
    if (k.dac) {
      both(0x2A, 0xC3);
      both(0x2B, 0x80);
    }
    if (k.note)
      for (const auto& rv : kNote) {
        if (k.attack && rv[0] == 0x28 && rv[1] == 0xF0) both(0x5C, k.attack);  // before the key on
        both(rv[0], rv[0] == 0xB4 ? k.pan : rv[1]);
      }

    std::vector<opnx::frame> raw(kFrames);
    ref.generate(raw.data(), kFrames);
    fm_internal.x_prev[0] = fm_internal.x_prev[1] = k.x_prev;
    fm_internal.y_prev[0] = fm_internal.y_prev[1] = k.y_prev;
    std::vector<fm_frame> expect(kFrames);
    for (u32 i = 0; i < kFrames; ++i)
      expect[i] = {fm_filter_step(0, raw[i].data[0]), fm_filter_step(1, raw[i].data[1])};
    const i32 end_x[2] = {fm_internal.x_prev[0], fm_internal.x_prev[1]},
              end_y[2] = {fm_internal.y_prev[0], fm_internal.y_prev[1]};

    fm_internal.x_prev[0] = fm_internal.x_prev[1] = k.x_prev;
    fm_internal.y_prev[0] = fm_internal.y_prev[1] = k.y_prev;
    fm_run(kFrames * FM_CLOCKS_PER_FRAME);
    EXPECT_TRUE(same(read_all(), expect)) << k.name;
    for (int c = 0; c < 2; ++c) {
      EXPECT_EQ(fm_internal.x_prev[c], end_x[c]) << k.name << " channel " << c;
      EXPECT_EQ(fm_internal.y_prev[c], end_y[c]) << k.name << " channel " << c;
    }
  }
}

TEST_F(Fm, FilterStepsBetweenRunsMeetTheFramesBeforeThem) {
  // Random streams of runs, port writes and single filter steps, the frames
  // read only now and then, against the same stream taken in the order of
  // its calls: a bare kit chip run frame by frame, each frame filtered at
  // once, so that a step filters from the memory the frames before it left
  // and the frames after it from the memory it left.
  std::mt19937 rng(48);
  for (u32 stream = 0; stream < 100; stream++) {
    SCOPED_TRACE(stream);
    struct step {
      u32 clocks;
      std::vector<std::array<u8, 2>> w;  // register, value
      bool filter;                       // a step of channel c with kit value s after the writes
      u32 c;
      i32 s;
      bool read;
    };
    std::vector<step> steps;
    for (u32 i = 0; i < 40; i++) {
      step st{static_cast<u32>(rng() % 20000),
              {},
              rng() % 3 == 0,
              static_cast<u32>(rng() % 2),
              static_cast<i32>(rng() % 60001) - 30000,
              rng() % 8 == 0};
      if (i == 0) {
        for (const auto& rv : kNote) st.w.push_back({rv[0], rv[1]});
      } else if (rng() % 4 == 0) {
        st.w.push_back({0xA0, static_cast<u8>(rng())});
      }
      steps.push_back(std::move(st));
    }
    opnx::chip_interface intf;
    opnx::ym2612 ref(intf);
    fm_init();
    std::vector<fm_frame> expect;
    std::vector<i16> expect_steps;
    u32 rem = 0;
    for (const step& st : steps) {
      rem += st.clocks;
      std::vector<opnx::frame> raw(rem / FM_CLOCKS_PER_FRAME);
      rem %= FM_CLOCKS_PER_FRAME;
      ref.generate(raw.data(), static_cast<u32>(raw.size()));
      for (const opnx::frame& f : raw) expect.push_back({fm_filter_step(0, f.data[0]), fm_filter_step(1, f.data[1])});
      for (const auto& rv : st.w) {
        ref.write(0, rv[0]);
        ref.write(1, rv[1]);
      }
      if (st.filter) expect_steps.push_back(fm_filter_step(st.c, st.s));
    }
    const i32 end_x[2] = {fm_internal.x_prev[0], fm_internal.x_prev[1]},
              end_y[2] = {fm_internal.y_prev[0], fm_internal.y_prev[1]};

    fm_init();
    std::vector<fm_frame> got;
    std::vector<i16> got_steps;
    for (const step& st : steps) {
      fm_run(st.clocks);
      for (const auto& rv : st.w) {
        fm_write(0, rv[0]);
        fm_write(1, rv[1]);
      }
      if (st.filter) got_steps.push_back(fm_filter_step(st.c, st.s));
      if (st.read || &st == &steps.back()) {
        const std::vector<fm_frame> f = read_all();
        got.insert(got.end(), f.begin(), f.end());
      }
    }
    EXPECT_TRUE(same(got, expect));
    EXPECT_EQ(got_steps, expect_steps);
    for (int c = 0; c < 2; ++c) {
      EXPECT_EQ(fm_internal.x_prev[c], end_x[c]) << "channel " << c;
      EXPECT_EQ(fm_internal.y_prev[c], end_y[c]) << "channel " << c;
    }
    if (HasFailure()) break;
  }
}
