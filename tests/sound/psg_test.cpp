#include "sound/psg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "sound/psg_internal.h"

namespace {

class Psg : public ::testing::Test {
 protected:
  void SetUp() override { psg_reset(); }

  // Runs n samples' worth of clocks and returns what the ring gives back.
  static std::vector<i16> run_samples(u32 n) {
    psg_run(n * PSG_CLOCKS_PER_SAMPLE);
    std::vector<i16> out(psg_pending());
    psg_read(out.data(), out.size());
    return out;
  }

  static void write_all(std::initializer_list<u8> bytes) {
    for (u8 b : bytes) psg_write(b);
  }
};

TEST_F(Psg, SilentAfterResetUntilAnAttenuationIsWritten) {
  for (i16 s : run_samples(4000)) ASSERT_EQ(s, 0);
  psg_write(0x9E);  // tone 0 at attenuation 14
  bool heard = false;
  for (i16 s : run_samples(64)) heard |= s != 0;
  EXPECT_TRUE(heard);
}

TEST_F(Psg, RunCountsSamplesAndKeepsTheRemainder) {
  struct step {
    u32 clocks;
    u64 samples;
    u32 rem;
  };
  const std::vector<std::vector<step>> cases = {
      {{239, 0, 239}, {1, 1, 0}},
      {{895780, 3732, 100}},
      {{0, 0, 0}, {240, 1, 0}, {479, 1, 239}, {241, 2, 0}},
      {{0xFFFFFFFFu, PSG_RING_SAMPLES, 0xFFFFFFFFu % 240}},  // no overflow; ring caps the count
  };
  for (const auto& seq : cases) {
    psg_reset();
    u64 total = 0;
    for (const step& s : seq) {
      psg_run(s.clocks);
      total += s.samples;
      EXPECT_EQ(psg_pending(), total) << "after " << s.clocks;
      EXPECT_EQ(psg_internal.clock_rem, s.rem) << "after " << s.clocks;
    }
  }
}

TEST_F(Psg, WriteDecoding) {
  write_all({0x85, 0x12});
  EXPECT_EQ(psg_internal.chip.tone_period[0], 0x125);
  psg_write(0x9F);
  EXPECT_EQ(psg_internal.chip.atten[0], 15);
  EXPECT_EQ(psg_internal.chip.tone_period[0], 0x125);

  write_all({0xAF, 0x3F});  // tone 1: low bits, then all six high bits
  EXPECT_EQ(psg_internal.chip.tone_period[1], 0x3FF);
  psg_write(0xA0);  // a latch replaces only the low four bits
  EXPECT_EQ(psg_internal.chip.tone_period[1], 0x3F0);
  write_all({0xC3, 0x7F});  // data bytes keep six bits
  EXPECT_EQ(psg_internal.chip.tone_period[2], 0x3F3);

  write_all({0xB0, 0x07});  // a data byte after an attenuation latch sets the attenuation
  EXPECT_EQ(psg_internal.chip.atten[1], 7);
  EXPECT_EQ(psg_internal.chip.latched_reg, 3);
  write_all({0xD4, 0xF5});
  EXPECT_EQ(psg_internal.chip.atten[2], 4);
  EXPECT_EQ(psg_internal.chip.atten[3], 5);
  EXPECT_EQ(psg_internal.chip.latched_reg, 7);  // the second latch byte took over
}

TEST_F(Psg, NoiseRegisterWritesRestartTheShiftRegister) {
  struct c {
    std::vector<u8> bytes;
    u8 ctrl;
    bool restarted;
  };
  const std::vector<c> cases = {
      // clang-format off
      {{0xE5}, 5, true},
      {{0xE0, 0x07}, 7, true},  // data byte while the noise register is latched
      {{0xF3}, 4, false},       // noise attenuation leaves the register alone
      {{0xF3, 0x02}, 4, false},  // ...nor a data byte after it
      // clang-format on
  };
  for (const c& k : cases) {
    psg_reset();
    write_all({0xE4, 0xF0});
    run_samples(100);
    const u16 before = psg_internal.chip.lfsr;
    ASSERT_NE(before, 0x8000);
    for (u8 b : k.bytes) psg_write(b);
    EXPECT_EQ(psg_internal.chip.noise_ctrl, k.ctrl);
    EXPECT_EQ(psg_internal.chip.lfsr, k.restarted ? 0x8000 : before) << int(k.bytes[0]);
  }
}

// Steps the chip sample by sample and records the shift register each time
// the noise channel shifts.
std::vector<u16> noise_shifts(u8 ctrl, int count, std::vector<u8>* outs = nullptr) {
  psg_reset();
  psg_write(0xE0 | ctrl);
  std::vector<u16> seq;
  u8 last_toggle = psg_internal.chip.noise_toggle;
  while (static_cast<int>(seq.size()) < count) {
    psg_sample();
    if (psg_internal.chip.noise_toggle != last_toggle && psg_internal.chip.noise_toggle == 1) {
      seq.push_back(psg_internal.chip.lfsr);
      if (outs) outs->push_back(psg_internal.chip.noise_out);
    }
    last_toggle = psg_internal.chip.noise_toggle;
  }
  return seq;
}

TEST_F(Psg, PeriodicNoiseIsOneShiftInSixteen) {
  std::vector<u8> outs;
  noise_shifts(0, 64, &outs);
  int ones = 0;
  for (size_t i = 0; i < outs.size(); ++i) {
    ones += outs[i];
    EXPECT_EQ(outs[i], (i % 16) == 14 ? 1 : 0) << i;  // 0x8000 reaches bit 0 on the 15th shift
  }
  EXPECT_EQ(ones, 4);
}

TEST_F(Psg, WhiteNoiseFollowsTheTwoTapSequence) {
  std::vector<u8> outs;
  const std::vector<u16> got = noise_shifts(4, 200, &outs);
  u16 r = 0x8000;
  for (size_t i = 0; i < got.size(); ++i) {
    const u16 fb = static_cast<u16>((r ^ (r >> 3)) & 1);
    r = static_cast<u16>((r >> 1) | (fb << 15));
    ASSERT_EQ(got[i], r) << "shift " << i;
    ASSERT_EQ(outs[i], r & 1);
  }
}

TEST_F(Psg, NoiseRatesReloadTheCounter) {
  const struct {
    u8 ctrl;
    u16 period2;
    i32 reload;
  } cases[] = {{0, 9, 16}, {1, 9, 32}, {2, 9, 64}, {3, 9, 9}, {3, 0, 1}};
  for (const auto& k : cases) {
    psg_reset();
    psg_internal.chip.tone_period[2] = k.period2;
    psg_write(0xE0 | k.ctrl);
    for (int i = 0; i < 16; ++i) psg_sample();  // the reset counter of 16 runs out
    EXPECT_EQ(psg_internal.chip.noise_counter, k.reload) << int(k.ctrl);
  }
}

TEST_F(Psg, KnownToneThroughTheFilter) {
  write_all({0x83, 0x00, 0x90});  // tone 0: period 3, full volume
  // Square of +-8191 flipping every third sample through the low-pass.
  const i16 expected[] = {314, 919, 1477, 1363, 629, -48, -44, 588, 1172, 1082, 369, -288};
  const std::vector<i16> got = run_samples(12);
  ASSERT_EQ(got.size(), 12u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(got[i], expected[i]) << i;
}

TEST_F(Psg, ZeroPeriodCountsAsOne) {
  psg_internal.chip.tone_period[0] = 0;
  psg_write(0x90);
  for (int i = 0; i < 4; ++i) {
    psg_sample();
    EXPECT_EQ(psg_internal.chip.tone_counter[0], 1);
    EXPECT_EQ(psg_internal.chip.tone_out[0], (i + 1) & 1);
  }
}

// A tone at period 0 or 1 flips on every sample. The chip's output stage is
// unipolar, so such a tone averages to its level (games play samples by
// writing the volume register over it): the channel holds +level. From
// period 2 on the tone swings between +level and -level as before. Tone 0
// alone at attenuation `atten`. A held +8191 gives the filter's outputs 314,
// 919, 1477 (the first half-wave of period 3 gives the same) and settles,
// rising, at the lowest y with 5032 y > 5034 L - 65536 (the truncating
// low-pass): 8182 for L = 8191, 2045 for L = 2057.
TEST_F(Psg, TonesAtPeriodZeroAndOneHoldTheirLevel) {
  const struct {
    u16 period;
    u8 atten;
    i32 settled;  // the constant output once settled; 0 for a swinging tone
  } cases[] = {{0, 0, 8182}, {1, 0, 8182}, {1, 6, 2045}, {2, 0, 0}, {3, 6, 0}};
  for (const auto& k : cases) {
    psg_reset();
    write_all(
        {static_cast<u8>(0x80 | (k.period & 15)), static_cast<u8>(k.period >> 4), static_cast<u8>(0x90 | k.atten)});
    ASSERT_EQ(psg_internal.chip.tone_period[0], k.period);
    const std::vector<i16> got = run_samples(3000);
    if (k.settled == 8182) {
      EXPECT_EQ(got[0], 314) << k.period;
      EXPECT_EQ(got[1], 919) << k.period;
      EXPECT_EQ(got[2], 1477) << k.period;
    }
    if (k.settled != 0) {
      for (u32 i = 2000; i < 3000; ++i) ASSERT_EQ(got[i], k.settled) << k.period << " sample " << i;
    } else {
      // Swinging: averages to about 0.
      i64 sum = 0;
      for (u32 i = 2000; i < 3000; ++i) sum += got[i];
      EXPECT_LT(std::abs(sum / 1000), psg_atten_table[k.atten] / 8) << k.period << " " << int(k.atten);
    }
  }
  // The channel's counter and output bit still run as for any period, so
  // the stored record moves exactly as before: period 1 flips every sample.
  psg_reset();
  write_all({0x81, 0x00, 0x90});
  for (int i = 0; i < 4; ++i) {
    psg_sample();
    EXPECT_EQ(psg_internal.chip.tone_out[0], (i + 1) & 1);
    EXPECT_EQ(psg_internal.chip.tone_counter[0], 1);
  }
}

TEST_F(Psg, LoadedCountersAtTheirLimitsReload) {
  // A loaded record may carry any counter word; the most negative one must
  // reload like any other expired counter instead of wrapping.
  std::vector<u8> blob(56);
  psg_save_blob(blob.data(), blob.size());
  for (int off : {8, 12, 16, 28}) {
    blob[off] = 0x00;
    blob[off + 1] = 0x00;
    blob[off + 2] = 0x00;
    blob[off + 3] = 0x80;  // -2^31
  }
  ASSERT_EQ(psg_restore_blob(blob.data(), blob.size()), 1);
  psg_sample();
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(psg_internal.chip.tone_counter[c], 1) << c;
    EXPECT_EQ(psg_internal.chip.tone_out[c], 1) << c;
  }
  EXPECT_EQ(psg_internal.chip.noise_counter, 16);
  EXPECT_EQ(psg_internal.chip.noise_toggle, 1);
}

TEST_F(Psg, FilterOutputIsClamped) {
  // A loaded record may carry any filter word; the output stays in i16.
  const struct {
    i32 filter_out;
    i32 expect;
  } cases[] = {{100000, 32767}, {-100000, -32768}, {2000000000, 32767}, {-2147483647 - 1, -32768}};
  for (const auto& k : cases) {
    psg_reset();
    psg_internal.chip.filter_out = k.filter_out;
    EXPECT_EQ(psg_sample(), k.expect) << k.filter_out;
    EXPECT_EQ(psg_internal.chip.filter_out, k.expect);
  }
}

TEST_F(Psg, RunsAtTheLoudestSums) {
  // Four channels at attenuation 0 with equal outputs sum to +-32,764, the
  // most the filter is ever driven by: a long run must match the samples
  // while the output climbs to within a few steps of the 16-bit limits.
  // Periodic noise from $FFFF holds its output at 1; from $0001 it is 0 for
  // the first fifteen shifts (sample 495 has the sixteenth).
  const struct {
    const char* name;
    u8 tone_out;
    u16 lfsr;
    i16 last;
  } cases[] = {{"rising", 1, 0xFFFF, 32764}, {"falling", 0, 0x0001, -32764}};
  for (const auto& k : cases) {
    psg_reset();
    write_all({0x80, 0x3F, 0xA0, 0x3F, 0xC0, 0x3F, 0xE0, 0x90, 0xB0, 0xD0, 0xF0});  // periods 1008, loudest
    for (int c = 0; c < 3; ++c) {
      psg_internal.chip.tone_out[c] = k.tone_out;
      psg_internal.chip.tone_counter[c] = 1000;  // no flip within the run
    }
    psg_internal.chip.lfsr = k.lfsr;
    std::vector<u8> start(PSG_BLOB_HEADER);
    ASSERT_EQ(psg_save_blob(start.data(), start.size()), PSG_BLOB_HEADER);
    const std::vector<i16> fast = run_samples(490);
    ASSERT_EQ(psg_restore_blob(start.data(), start.size()), 1);
    for (u32 i = 0; i < 490; ++i) ASSERT_EQ(fast[i], psg_sample()) << k.name << " sample " << i;
    EXPECT_EQ(fast.back(), k.last) << k.name;
  }
}

TEST_F(Psg, FullRingStopsTheChip) {
  psg_write(0x87);  // period 7 so the state depends on the sample count
  psg_write(0x90);
  psg_run(8100 * PSG_CLOCKS_PER_SAMPLE);
  psg_run(200 * PSG_CLOCKS_PER_SAMPLE);
  EXPECT_EQ(psg_pending(), 8192u);
  const u64 capped = psg_digest();

  psg_reset();
  psg_write(0x87);
  psg_write(0x90);
  psg_run(8192 * PSG_CLOCKS_PER_SAMPLE);
  EXPECT_EQ(psg_digest(), capped);
}

TEST_F(Psg, ReadPartlyThenFully) {
  psg_run(10 * PSG_CLOCKS_PER_SAMPLE);
  i16 buf[16];
  EXPECT_EQ(psg_read(nullptr, 5), 0u);
  EXPECT_EQ(psg_read(buf, 0), 0u);
  EXPECT_EQ(psg_read(buf, 4), 4u);
  EXPECT_EQ(psg_pending(), 6u);
  EXPECT_EQ(psg_read(buf, 16), 6u);
  EXPECT_EQ(psg_pending(), 0u);
  // Both indexes went back to 0: the whole ring is free again.
  psg_run(8192 * PSG_CLOCKS_PER_SAMPLE);
  EXPECT_EQ(psg_pending(), 8192u);
}

TEST_F(Psg, BlobRoundTripAndSizeChecks) {
  write_all({0x85, 0x12, 0x94, 0xE6, 0xF2});
  psg_run(1000);
  const u64 size = psg_save_blob(nullptr, 0);
  EXPECT_EQ(size, 56u + 2 * psg_pending());
  std::vector<u8> blob(size);
  EXPECT_EQ(psg_save_blob(blob.data(), size - 1), 0u);
  EXPECT_EQ(psg_save_blob(blob.data(), size), size);
  const u64 digest = psg_digest();
  std::vector<i16> expect(psg_pending());
  psg_read(expect.data(), expect.size());
  psg_run(5000);
  psg_run(1000);

  ASSERT_EQ(psg_restore_blob(blob.data(), blob.size()), 1);
  EXPECT_EQ(psg_digest(), digest);
  std::vector<i16> got(psg_pending());
  psg_read(got.data(), got.size());
  EXPECT_EQ(got, expect);

  // Refusals change nothing.
  std::vector<u8> empty(56, 0);
  std::memcpy(empty.data(), blob.data(), 52);
  std::vector<u8> long_by_one = empty;
  long_by_one.push_back(0);
  std::vector<u8> too_many(56 + 2 * 8193, 0);
  too_many[52] = 0x01;
  too_many[53] = 0x20;  // n = 8193
  psg_run(2400);
  const u64 before = psg_digest();
  EXPECT_EQ(psg_restore_blob(nullptr, 56), 0);
  EXPECT_EQ(psg_restore_blob(empty.data(), 55), 0);
  EXPECT_EQ(psg_restore_blob(long_by_one.data(), long_by_one.size()), 0);
  EXPECT_EQ(psg_restore_blob(too_many.data(), too_many.size()), 0);
  EXPECT_EQ(psg_restore_blob(blob.data(), blob.size() - 2), 0);
  EXPECT_EQ(psg_digest(), before);
  EXPECT_EQ(psg_pending(), 10u);

  EXPECT_EQ(psg_restore_blob(empty.data(), empty.size()), 1);  // n = 0 empties the ring
  EXPECT_EQ(psg_pending(), 0u);
}

TEST_F(Psg, DigestSkipsReservedBytes) {
  std::vector<u8> blob(56);
  psg_save_blob(blob.data(), blob.size());
  const u64 base = psg_digest();
  for (int off : {6, 7, 37, 38, 39}) {
    std::vector<u8> b = blob;
    b[off] ^= 0x5A;
    ASSERT_EQ(psg_restore_blob(b.data(), b.size()), 1);
    EXPECT_EQ(psg_digest(), base) << off;
  }
  for (int off : {0, 5, 8, 36, 40, 47, 48}) {
    std::vector<u8> b = blob;
    b[off] ^= 0x5A;
    ASSERT_EQ(psg_restore_blob(b.data(), b.size()), 1);
    EXPECT_NE(psg_digest(), base) << off;
  }
}

TEST_F(Psg, LoadedAttenuationAboveFifteenUsesItsLowBits) {
  std::vector<u8> blob(56);
  psg_write(0x83);
  psg_save_blob(blob.data(), blob.size());
  blob[23] = 0x10;  // tone 0 attenuation 16: plays as 0
  blob[24] = 0xFF;  // tone 1: plays as 15 (silent)
  ASSERT_EQ(psg_restore_blob(blob.data(), blob.size()), 1);
  const std::vector<i16> odd = run_samples(12);
  psg_reset();
  write_all({0x83, 0x00, 0x90});
  EXPECT_EQ(odd, run_samples(12));
}

TEST_F(Psg, StateFileRoundTripAndShortRead) {
  write_all({0x85, 0x12, 0x94, 0xE6});
  psg_run(3000);
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(psg_save_file(f), 1);
  EXPECT_EQ(std::ftell(f), 52);
  const u64 digest = psg_digest();

  psg_reset();
  psg_run(500);
  std::rewind(f);
  ASSERT_EQ(psg_load_file(f), 1);
  EXPECT_EQ(psg_digest(), digest);
  EXPECT_EQ(psg_pending(), 0u);  // unread samples are not part of the file

  // A file cut inside the clock remainder: the record is in, the result is 0.
  std::FILE* cut = std::tmpfile();
  u8 bytes[52];
  std::rewind(f);
  ASSERT_EQ(std::fread(bytes, 1, 52, f), 52u);
  std::fwrite(bytes, 1, 50, cut);
  std::rewind(cut);
  psg_reset();
  EXPECT_EQ(psg_load_file(cut), 0);
  EXPECT_EQ(psg_internal.chip.tone_period[0], 0x125);
  std::fclose(cut);
  std::fclose(f);
}

}  // namespace

namespace {

// A counter word as loaded records may carry it: expired, about to expire,
// mid-period or far beyond any period.
i32 random_counter(std::mt19937& rng) {
  switch (rng() % 3) {
    case 0: return static_cast<i32>(rng() % 5) - 2;
    case 1: return static_cast<i32>(rng() % 2000);
    default: return static_cast<i32>(rng());
  }
}

}  // namespace

TEST_F(Psg, RunsMatchSampleBySample) {
  // psg_run moves the chip on in runs between the samples where a heard
  // output changes, and fills once the filter has settled; psg_sample is the
  // per-sample reference. From random records, with writes between the
  // runs, both must give the same samples and the same record.
  const struct {
    const char* name;
    bool settled;               // filter already at 0
    u8 audible;                 // channels at a non-zero level (bit 3: noise)
    bool noise_on_zero_period;  // noise clocked by tone 2 at period 0
    u8 loudest;                 // audible channels at attenuation 0
  } cases[] = {
      {"silent, filter settled", true, 0, false, 0},
      {"silent, filter decaying", false, 0, false, 0},
      {"silent, noise on a zero tone 2 period", true, 0, true, 0},
      {"tone 1 audible", true, 0x2, false, 0},
      {"noise audible", false, 0x8, false, 0},
      {"everything audible", false, 0xF, false, 0},
      {"tones audible, noise on a zero tone 2 period", false, 0xF, true, 0},
      {"tones 0 and 2 audible, filter settled", true, 0x5, false, 0},
      // Sums of four loudest levels drive the filter into its clamp; three
      // keep it just inside.
      {"everything at its loudest", false, 0xF, false, 0xF},
      {"three tones at their loudest", false, 0x7, false, 0x7},
  };
  for (const auto& k : cases) {
    for (u32 seed = 1; seed <= 16; ++seed) {
      std::mt19937 rng(seed);
      psg_reset();
      for (int c = 0; c < 3; ++c) {
        psg_internal.chip.tone_period[c] = static_cast<u16>(rng() % 2 ? rng() % 4 : rng() % 0x400);
        psg_internal.chip.tone_counter[c] = random_counter(rng);
        psg_internal.chip.tone_out[c] = rng() & 1;
      }
      for (int c = 0; c < 4; ++c)  // level 0 is any byte whose low four bits are 15
        psg_internal.chip.atten[c] = static_cast<u8>((k.loudest >> c) & 1   ? 0
                                                     : (k.audible >> c) & 1 ? rng() % 15
                                                                            : 0x0F | (rng() & 0xF0));
      psg_internal.chip.noise_ctrl = rng() & 7;
      if (k.noise_on_zero_period) {
        psg_internal.chip.noise_ctrl |= 3;
        psg_internal.chip.tone_period[2] = 0;
      }
      psg_internal.chip.noise_counter = random_counter(rng);
      psg_internal.chip.lfsr = static_cast<u16>(rng());
      psg_internal.chip.noise_toggle = rng() & 1;
      psg_internal.chip.noise_out = rng() & 1;
      // Loaded records may hold any filter words.
      const bool wild = seed % 4 == 0;
      psg_internal.chip.filter_out = k.settled ? 0
                                     : wild    ? static_cast<i32>(rng())
                                               : static_cast<i32>(rng() % 80000) - 40000;
      psg_internal.chip.prev_sum = k.settled ? 0
                                   : wild    ? static_cast<i32>(rng())
                                             : static_cast<i32>(rng() % 80000) - 40000;
      std::vector<u8> start(PSG_BLOB_HEADER);
      ASSERT_EQ(psg_save_blob(start.data(), start.size()), PSG_BLOB_HEADER);

      for (u32 block = 0; block < 16; ++block) {
        const u32 n = rng() % 2 ? rng() % 40 : rng() % 8000;
        ASSERT_EQ(psg_restore_blob(start.data(), start.size()), 1);
        const std::vector<i16> fast = run_samples(n);
        const psg_state after = psg_internal.chip;

        ASSERT_EQ(psg_restore_blob(start.data(), start.size()), 1);
        for (u32 i = 0; i < n; ++i) {
          const i32 ref = psg_sample();
          ASSERT_EQ(fast[i], ref) << k.name << " seed " << seed << " block " << block << " sample " << i;
        }
        ASSERT_EQ(std::memcmp(&after, &psg_internal.chip, sizeof psg_internal.chip), 0)
            << k.name << " seed " << seed << " block " << block;

        // Between runs: an attenuation (often back to silence), a tone
        // period or a noise register write.
        const u8 channel = static_cast<u8>(rng() % 4);
        switch (rng() % 3) {
          case 0: psg_write(static_cast<u8>(0x90 | channel << 5 | (rng() % 2 ? 15 : rng() % 16))); break;
          case 1: psg_write(static_cast<u8>(0x80 | (rng() % 3) << 5 | (rng() & 15))); break;
          default: psg_write(static_cast<u8>(0xE0 | (rng() & 7))); break;
        }
        ASSERT_EQ(psg_save_blob(start.data(), start.size()), PSG_BLOB_HEADER);
      }
    }
  }
}

namespace {

// A step of a driver's work: master clocks to run, or a byte to write.
struct psg_op {
  bool write;
  u32 value;
};

// The samples of the ops through psg_run and psg_write, read at the end.
std::vector<i16> play_runs(const std::vector<psg_op>& ops) {
  for (const psg_op& op : ops)
    if (op.write) psg_write(static_cast<u8>(op.value));
    else psg_run(op.value);
  std::vector<i16> out(psg_pending());
  psg_read(out.data(), out.size());
  return out;
}

// The same sample by sample: a sample for every 240 clocks, as psg_run
// counts them.
std::vector<i16> play_samples(const std::vector<psg_op>& ops) {
  std::vector<i16> out;
  u32 rem = 0;
  for (const psg_op& op : ops) {
    if (op.write) {
      psg_write(static_cast<u8>(op.value));
      continue;
    }
    rem += op.value;
    for (; rem >= PSG_CLOCKS_PER_SAMPLE; rem -= PSG_CLOCKS_PER_SAMPLE) out.push_back(static_cast<i16>(psg_sample()));
  }
  return out;
}

}  // namespace

// A driver rewrites the volumes and the periods with what they already
// hold, every few samples: such writes change nothing the chip owes samples
// for, and it works them out in one go when they are read instead of at
// every write. A write that changes a level or a period still brings the
// chip up to it first. The samples and the record are those of sample by
// sample steps either way.
TEST_F(Psg, WritesThatChangeNothingLeaveTheSamplesOwedAlone) {
  const std::initializer_list<u8> chord = {0x8E, 0x0F, 0x90, 0xAE, 0x0B, 0xB4, 0xCF, 0x08, 0xD8, 0xE4, 0xF6};
  const struct {
    const char* name;
    std::vector<u8> bytes, then;  // written in turn every 1000 clocks, 40 times
    bool changes;
  } cases[] = {
      {"the volumes", {0x90, 0xB4, 0xD8, 0xF6}, {0x90, 0xB4, 0xD8, 0xF6}, false},
      {"a period's low bits, with the latch", {0x8E, 0xCF}, {0x8E, 0xCF}, false},
      {"a period's high bits, after its latch", {0xAE, 0x0B}, {0xAE, 0x0B}, false},
      {"a volume's latch, then a data byte for it", {0xB4, 0x04}, {0xB4, 0x04}, false},
      {"a volume, changed", {0x91}, {0x90}, true},
      {"a period, changed", {0x8E, 0x0E}, {0x8E, 0x0F}, true},
  };
  for (const auto& k : cases) {
    std::vector<psg_op> ops;
    for (int i = 0; i < 40; ++i) {
      ops.push_back({false, 1000});
      for (u8 b : i % 2 ? k.then : k.bytes) ops.push_back({true, b});
    }
    psg_reset();
    for (u8 b : chord) psg_write(b);
    const u64 before = psg_internal.catch_ups;
    for (const psg_op& op : ops)
      if (op.write) psg_write(static_cast<u8>(op.value));
      else psg_run(op.value);
    const u64 owed = psg_internal.catch_ups - before;
    if (k.changes) EXPECT_GE(owed, 40u) << k.name;
    else EXPECT_EQ(owed, 0u) << k.name;

    psg_reset();
    for (u8 b : chord) psg_write(b);
    const std::vector<i16> runs = play_runs(ops);
    const psg_state after = psg_internal.chip;
    psg_reset();
    for (u8 b : chord) psg_write(b);
    const std::vector<i16> samples = play_samples(ops);
    EXPECT_EQ(runs, samples) << k.name;
    EXPECT_EQ(std::memcmp(&after, &psg_internal.chip, sizeof after), 0) << k.name;
  }
}

// Random writes, the same byte again as often as not, between runs of a
// few clocks to a few samples: the samples and the record are those of
// sample by sample steps.
TEST_F(Psg, WritesBetweenShortRunsMatchSampleBySample) {
  for (u32 seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    std::vector<psg_op> ops;
    u32 clocks = 0;
    u8 last = 0x9F;
    while (clocks < 7000 * PSG_CLOCKS_PER_SAMPLE) {
      const u32 run = rng() % 4 == 0 ? rng() % 40 * PSG_CLOCKS_PER_SAMPLE : rng() % 1500;
      ops.push_back({false, run});
      clocks += run;
      for (u32 n = rng() % 4; n > 0; --n) {
        u8 b;
        switch (rng() % 6) {
          case 0:
          case 1: b = last; break;  // the same again
          case 2: b = static_cast<u8>(0x90 | (rng() % 4) << 5 | (rng() % 3 ? 15 : rng() % 16)); break;  // a volume
          case 3: b = static_cast<u8>(0x80 | (rng() % 3) << 5 | (rng() & 15)); break;   // a period's low bits
          case 4: b = static_cast<u8>(rng() % 3 ? rng() & 0x3F : rng() & 0x7F); break;  // a data byte
          default: b = static_cast<u8>(0xE0 | (rng() & 7)); break;                      // the noise
        }
        ops.push_back({true, b});
        last = b;
      }
    }
    psg_reset();
    const std::vector<i16> runs = play_runs(ops);
    const psg_state after = psg_internal.chip;
    const u32 rem = psg_internal.clock_rem;
    psg_reset();
    const std::vector<i16> samples = play_samples(ops);
    ASSERT_EQ(runs, samples) << "seed " << seed;
    ASSERT_EQ(std::memcmp(&after, &psg_internal.chip, sizeof after), 0) << "seed " << seed;
    ASSERT_EQ(rem, clocks % PSG_CLOCKS_PER_SAMPLE) << "seed " << seed;
  }
}
