// Determinism probe: its settings, and its pre/post tick steps driven around
// real session ticks of the synthetic cartridge (passes, no base at tick 0,
// the self-test trigger, planted asymmetry, failed saves and restores, the
// stack scan and the summary).
#include "persist/rb_probe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "machine/bus.h"
#include "tests/persist/rb_fixture.h"

namespace {

// Wildcard match: '*' stands for any run of characters other than a newline.
bool like(const char* s, const char* p) {
  // An empty pattern matches only at the end of s.
  if (*p == '\0') return *s == '\0';
  // The star tries every split point and stops at the end of the string or at a newline, so it
  // never spans lines; like("ab\n", "a*\n") succeeds once t reaches "\n".
  if (*p == '*') {
    for (const char* t = s;; ++t) {
      if (like(t, p + 1)) return true;
      if (*t == '\0' || *t == '\n') return false;
    }
  }
  // A literal character must match exactly, then matching continues one step further on.
  return *s == *p && like(s + 1, p + 1);
}

bool like(const std::string& s, const char* p) { return like(s.c_str(), p); }

// Whether some line of the text matches the pattern (which ends in '\n').
bool has_line_like(const std::string& s, const char* p) {
  // Walks the start of each line; every line is taken with its trailing newline, which is why
  // patterns end in '\n'.
  for (size_t at = 0; at < s.size(); at = s.find('\n', at) + 1) {
    const std::string line = s.substr(at, s.find('\n', at) - at + 1);
    if (like(line, p)) return true;
    // On the last line find returns npos and npos + 1 wraps to 0, so this break is what ends the
    // loop.
    if (s.find('\n', at) == std::string::npos) break;
  }
  return false;
}

// The probe text is "period[:depth]". The rows show the depth defaults to 8 and is held between 1
// and both period - 1 and 64; for example, "10:20" gives 9, "100:99" gives 64 and "1" gives 1.
// Text that does not parse to a positive period gives 0.
TEST(RbProbeSettings, ParsedFromTheVariables) {
  struct row {
    const char* probe;
    int period, depth;
  };
  const row rows[] = {
      {"10", 10, 8},       {"10:20", 10, 9}, {"10:0", 10, 1}, {"1", 1, 1},  {"4:2", 4, 2}, {"10:", 10, 8},
      {"100:99", 100, 64}, {"0", 0, 1},      {"abc", 0, 1},   {"-3", 0, 1}, {"", 0, 1},    {nullptr, 0, 1},
  };
  for (const row& r : rows) {
    const rb_probe_settings s = rb_probe_parse_settings(r.probe, nullptr, nullptr, nullptr);
    EXPECT_EQ(s.period, r.period) << (r.probe ? r.probe : "(unset)");
    // The depth is only checked when the probe is on.
    if (r.period > 0) {
      EXPECT_EQ(s.depth, r.depth) << r.probe;
    }
    EXPECT_EQ(s.selftest_tick, -1);
  }
  struct flag_row {
    const char* text;
    int on;
  };
  // Any nonzero number turns statics and stackscan on; "x", "0" and unset leave them off.
  for (const flag_row& f :
       {flag_row{"1", 1}, flag_row{"7", 1}, flag_row{"0", 0}, flag_row{"x", 0}, flag_row{nullptr, 0}}) {
    const rb_probe_settings s = rb_probe_parse_settings("5", f.text, f.text, nullptr);
    EXPECT_EQ(s.stackscan, f.on) << (f.text ? f.text : "(unset)");
    EXPECT_EQ(s.statics, f.on) << (f.text ? f.text : "(unset)");
  }
  struct tick_row {
    const char* text;
    int tick;
  };
  // For the selftest tick, unset or empty means -1 (none); "abc" reads as 0 and negative values
  // are kept as given.
  for (const tick_row& t : {tick_row{"0", 0}, tick_row{"25", 25}, tick_row{"abc", 0}, tick_row{"", -1},
                            tick_row{nullptr, -1}, tick_row{"-2", -2}})
    EXPECT_EQ(rb_probe_parse_settings(nullptr, nullptr, nullptr, t.text).selftest_tick, t.tick)
        << (t.text ? t.text : "(unset)");
}

// Runs in a death-test child so that setenv does not touch this process. The child changes
// GENESIS_RB_PROBE after the first query and expects the settings read first, and the armed line,
// to stay.
TEST(RbProbeSettings, ReadFromTheEnvironmentOnce) {
  // With the threadsafe style, each child is a freshly started process, so its first query reads
  // the variables set inside it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("GENESIS_RB_PROBE", "10:20", 1);
        setenv("GENESIS_RB_PROBE_STATICS", "1", 1);
        const int armed = rb_probe_armed();
        setenv("GENESIS_RB_PROBE", "0", 1);
        std::exit(armed == 1 && rb_probe_armed() == 1 && rb_probe_current_settings().depth == 9 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "^rb_probe: armed period=10 depth=9 statics=1 stackscan=0\n$");
  // An unparsable probe and an empty selftest tick leave the probe unarmed and print nothing.
  EXPECT_EXIT(
      {
        setenv("GENESIS_RB_PROBE", "nope", 1);
        setenv("GENESIS_RB_SELFTEST", "", 1);
        std::exit(rb_probe_armed());
      },
      testing::ExitedWithCode(0), "^$");
}

// Runs with the cartridge booted and with empty session hooks installed.
struct RbProbe : rbtest::Cart {
  void SetUp() override {
    rbtest::Cart::SetUp();
    const session_hooks none{};
    rb_probe_set_hooks(&none);
  }
  void TearDown() override {
    // Disarms the probe and restores the cartridge's own game spec, since some tests install
    // failing hooks.
    configure(0, 1, -1);
    adapter_use(&cart::spec, &cart::profile);
    rbtest::Cart::TearDown();
  }

  static void configure(int period, int depth, int selftest, int stackscan = 0) {
    // The aggregate order here must follow rb_probe_settings: period, depth, stackscan, statics
    // (off), selftest tick.
    const rb_probe_settings s{period, depth, stackscan, 0, selftest};
    // The armed line that configure prints is discarded.
    testing::internal::CaptureStderr();
    rb_probe_configure(&s);
    testing::internal::GetCapturedStderr();
  }

  // The front end's loop: the probe's steps around each session tick.
  static std::string run(u32 n) {
    // pre_tick runs before every tick, and post_tick only when session_tick returns 1; the probe
    // relies on this order.
    testing::internal::CaptureStderr();
    for (u32 i = 0; i < n; ++i) {
      if (rb_probe_armed()) rb_probe_pre_tick();
      const int ticked = session_tick(nullptr, nullptr, nullptr);
      if (ticked == 1 && rb_probe_armed()) rb_probe_post_tick();
    }
    return testing::internal::GetCapturedStderr();
  }
};

TEST_F(RbProbe, DeterministicPassesReportOkAndLeaveTheRunUnchanged) {
  // Reference: the same cartridge run without the probe.
  ASSERT_TRUE(cart::boot());
  cart::run_ticks(10);
  const std::vector<u8> ram_plain(work_ram, work_ram + sizeof work_ram);
  const u32 frames_plain = cart::ram32(cart::FRAMES);

  ASSERT_TRUE(cart::boot());
  configure(3, 2, -1);
  EXPECT_EQ(rb_probe_armed(), 1);
  const std::string out = run(10);
  // Bases at ticks 3 and 6 (never 0); the pass from 9 has recorded one tick.
  EXPECT_EQ(out, "rb_probe: pass=1 tick=3 depth=2 OK\nrb_probe: pass=2 tick=6 depth=2 OK\n");
  const rb_probe_stats st = rb_probe_get_stats();
  EXPECT_EQ(st.ticks, 10u);
  EXPECT_EQ(st.pass_state, 2u);
  EXPECT_EQ(st.passes, 2u);
  EXPECT_EQ(st.divergences, 0u);
  EXPECT_EQ(st.asymmetric, 0u);
  // Bases at ticks 3, 6 and 9 give three saves; each of the two finished passes restores once and
  // replays depth 2 ticks, giving 2 loads and 4 replayed ticks.
  EXPECT_EQ(st.samples[0], 3u);  // save
  EXPECT_EQ(st.samples[1], 2u);  // load
  EXPECT_EQ(st.samples[2], 3u);  // digest
  EXPECT_EQ(st.samples[3], 4u);  // resim

  // Restoring and replaying inside the probe must leave the game exactly where the plain run got
  // to.
  EXPECT_EQ(cart::ram32(cart::FRAMES), frames_plain);
  EXPECT_EQ(std::memcmp(work_ram, ram_plain.data(), ram_plain.size()), 0);

  testing::internal::CaptureStderr();
  rb_probe_summary();
  const std::string sum = testing::internal::GetCapturedStderr();
  // The stars cover the timings and byte counts, which vary from run to run; the counts and
  // settings are fixed.
  EXPECT_TRUE(like(sum,
                   "rb_probe: cost save   n=3 p50=*ms p99=*ms max=*ms\n"
                   "rb_probe: cost load   n=2 p50=*ms p99=*ms max=*ms\n"
                   "rb_probe: cost digest n=3 p50=*ms p99=*ms max=*ms\n"
                   "rb_probe: cost resim  n=4 p50=*ms p99=*ms max=*ms\n"
                   "rb_probe: snapshot bytes min=* max=*\n"
                   "rb_probe: summary passes=2 divergences=0 asymmetric=0 period=3 depth=2\n"))
      << sum;
}

// With period 1 a base is taken on each tick from 1; after four ticks the pass from tick 4 is
// still open, so three passes report.
TEST_F(RbProbe, EveryTickVerifiedWithPeriodOne) {
  configure(1, 1, -1);
  const std::string out = run(4);
  EXPECT_EQ(out,
            "rb_probe: pass=1 tick=1 depth=1 OK\nrb_probe: pass=2 tick=2 depth=1 OK\n"
            "rb_probe: pass=3 tick=3 depth=1 OK\n");
}

TEST_F(RbProbe, SectionLeftLiveShowsAsAsymmetryAndDivergence) {
  configure(3, 2, -1);
  // The negative control leaves the ram section live on load, so a restore does not bring RAM
  // back.
  rb_state_set_negative_control("ram");
  const std::string out = run(6);
  // The restore digest is compared with the base digest, and ram is named as the part that
  // differs.
  EXPECT_NE(out.find("rb_probe: ASYMMETRIC pass=1 tick=3 restore digest differs in ram\n"), std::string::npos) << out;
  EXPECT_TRUE(has_line_like(out, "rb_probe: DIVERGE pass=1 tick=3 step=1/2 parts=*ram* live=* replay=*\n")) << out;
  // Only the first step that diverges is printed, so step 2 of the pass never appears.
  EXPECT_EQ(out.find("step=2/2"), std::string::npos) << out;  // only the first diverging step is printed
  EXPECT_EQ(out.find(" OK\n"), std::string::npos) << out;
  EXPECT_EQ(rb_probe_get_stats().divergences, 1u);
  EXPECT_EQ(rb_probe_get_stats().asymmetric, 1u);
}

// Set by the test to make the game hooks below fail.
int game_fail_save = 0;
int game_fail_load = 0;

u32 flaky_save(u8* buffer, u32 capacity) {
  // A null buffer is a size query: the section is one byte.
  if (buffer == nullptr) return 1;
  if (capacity < 1 || game_fail_save) return 0;
  buffer[0] = 7;
  return 1;
}

// Accepts only one byte, and fails while game_fail_load is set.
i32 flaky_load(const u8*, u32 length) { return length == 1 && !game_fail_load; }

TEST_F(RbProbe, FailedBaseSaveAndFailedRestore) {
  game_spec_record spec = cart::spec;
  spec.rb_game_save = flaky_save;
  spec.rb_game_load = flaky_load;
  adapter_use(&spec, &cart::profile);

  configure(3, 2, -1);
  game_fail_save = 1;
  std::string out = run(4);
  game_fail_save = 0;
  // The save of the base at tick 3 fails, so no pass starts and pass_state stays 0.
  EXPECT_EQ(out, "[rb_state] save: section game failed\nrb_probe: save failed at tick 3\n");
  EXPECT_EQ(rb_probe_get_stats().pass_state, 0u);

  configure(3, 2, -1);
  game_fail_load = 1;
  out = run(6);
  game_fail_load = 0;
  // A refused restore counts as a divergence, and the pass ends without replaying anything.
  EXPECT_EQ(out,
            "[rb_state] load: section game rejected (1 bytes)\n"
            "rb_probe: DIVERGE pass=1 tick=3 restore failed\n");
  EXPECT_EQ(rb_probe_get_stats().divergences, 1u);
  EXPECT_EQ(rb_probe_get_stats().samples[3], 0u);  // nothing replayed
}

TEST_F(RbProbe, SelftestRunsOnceAtItsTick) {
  // With period 0, the selftest tick alone arms the probe, including at tick 0.
  for (int tick : {0, 2}) {
    configure(0, 1, tick);
    EXPECT_EQ(rb_probe_armed(), 1);
    const std::string out = run(4);
    const std::string head = "rb_probe: selftest at tick " + std::to_string(tick) + "\n";
    ASSERT_EQ(out.find(head), 0u) << out;
    // Searching from position 1 finds no second selftest line, so the self-test runs only once.
    EXPECT_EQ(out.find("rb_probe: selftest", 1), std::string::npos) << out;
    EXPECT_NE(out.find("[rb_selftest] PASS (0 failure(s))\n"), std::string::npos) << out;
    EXPECT_EQ(rb_probe_get_stats().ticks, 4u);
    testing::internal::CaptureStderr();
    rb_probe_summary();  // without a period: nothing
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

TEST_F(RbProbe, StackScanReportsAfterEachRestore) {
  configure(2, 1, -1, 1);
  const std::string out = run(3);
  EXPECT_TRUE(has_line_like(out, "rb_probe: stackscan pass=1 words=* heap_refs=*\n")) << out;
  // The scan must have read at least one word.
  EXPECT_FALSE(has_line_like(out, "rb_probe: stackscan pass=1 words=0 *")) << out;
  EXPECT_NE(out.find("rb_probe: pass=1 tick=2 depth=1 OK\n"), std::string::npos) << out;
}

TEST_F(RbProbe, UnarmedProbeDoesNothing) {
  configure(0, 1, -1);
  EXPECT_EQ(rb_probe_armed(), 0);
  // Calling pre_tick while unarmed must print nothing and change nothing.
  rb_probe_pre_tick();
  EXPECT_EQ(run(3), "");
  testing::internal::CaptureStderr();
  rb_probe_summary();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
