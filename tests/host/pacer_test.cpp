#include "host/pacer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A fake clock: every counter read advances time by one tick, sleeps and
// timer waits advance it by their length.
struct FakeClock {
  static u64 now;
  static u64 freq;
  static std::vector<u32> delays;
  static std::vector<u64> arms;
  static i32 creates;
  static i32 closes;
  static i32 create_result;
  static i32 arm_result;
  static i32 wait_result;
  static u64 armed_ns;

  static u64 counter() { return now++; }
  static u64 frequency() { return freq; }
  static void delay_ms(u32 ms) {
    delays.push_back(ms);
    now += u64(ms) * freq / 1000;
  }
  static i32 timer_create() {
    ++creates;
    return create_result;
  }
  static i32 timer_arm(i32, u64 ns) {
    arms.push_back(ns);
    armed_ns = ns;
    return arm_result;
  }
  static i32 timer_wait(i32) {
    if (wait_result == 1) now += armed_ns * freq / 1000000000u;
    return wait_result;
  }
  static void timer_close(i32) { ++closes; }

  static void reset(u64 frequency_value, bool timer_works) {
    now = 1000000;
    freq = frequency_value;
    delays.clear();
    arms.clear();
    creates = closes = 0;
    create_result = timer_works ? 7 : -1;
    arm_result = 0;
    wait_result = 1;
    armed_ns = 0;
  }
};
u64 FakeClock::now, FakeClock::freq, FakeClock::armed_ns;
std::vector<u32> FakeClock::delays;
std::vector<u64> FakeClock::arms;
i32 FakeClock::creates, FakeClock::closes, FakeClock::create_result, FakeClock::arm_result, FakeClock::wait_result;

class PacerTest : public testing::Test {
 protected:
  void SetUp() override {
    pacer_timer_close();
    pacer_clock = {FakeClock::counter,   FakeClock::frequency,  FakeClock::delay_ms,   FakeClock::timer_create,
                   FakeClock::timer_arm, FakeClock::timer_wait, FakeClock::timer_close};
    FakeClock::reset(10000000, true);
  }
  void TearDown() override {
    pacer_timer_close();
    pacer_clock = pacer_clock_default;
  }
};

TEST_F(PacerTest, FractionalPeriodAddsATickEveryThirdFrame) {
  pacer_state p;
  pacer_start(&p, 10000000, 60000.0 / 1001.0);
  EXPECT_EQ(p.period_ticks, 166833u);
  EXPECT_NEAR(p.period_frac, 1.0 / 3.0, 1e-9);
  EXPECT_EQ(p.pacer_started, 0);

  pacer_frame(&p, 0);  // anchors at now, shown at once
  EXPECT_EQ(p.pacer_started, 1);
  std::vector<u64> steps;
  u64 prev = p.deadline;
  for (int i = 0; i < 9; ++i) {
    pacer_frame(&p, 0);
    EXPECT_GE(FakeClock::now, prev) << "the frame waited for its deadline";
    steps.push_back(p.deadline - prev);
    prev = p.deadline;
  }
  // The first frame's own advance was the first step; the ninth deadline
  // after it completes the third cycle.
  EXPECT_EQ(steps, (std::vector<u64>{166833, 166834, 166833, 166833, 166834, 166833, 166833, 166834, 166833}));
  // Long-run rate: 3,000 frames advance by exactly 3000 x 166,833.33 ticks.
  pacer_state q;
  pacer_start(&q, 10000000, 60000.0 / 1001.0);
  pacer_frame(&q, 0);
  const u64 start = q.deadline - q.period_ticks;
  for (int i = 1; i < 3000; ++i) pacer_frame(&q, 0);
  EXPECT_EQ(q.deadline - start, 500500000u);

  pacer_start(&q, 10000000, 0.0);  // not above 0: the default rate
  EXPECT_EQ(q.period_ticks, 166833u);
}

TEST_F(PacerTest, LateFramesKeepTheScheduleUpToOnePeriodThenReanchor) {
  pacer_state p;
  pacer_start(&p, 10000000, 60000.0 / 1001.0);
  const u64 P = p.period_ticks;
  pacer_frame(&p, 0);
  const u64 d1 = p.deadline;

  FakeClock::now = d1 + P / 2;  // half a period late: shown at once, schedule kept
  pacer_frame(&p, 0);
  EXPECT_EQ(p.deadline, d1 + P);
  FakeClock::now = p.deadline + P + P / 2;  // 1.5 periods late: re-anchored
  const u64 late = FakeClock::now;
  pacer_frame(&p, 0);
  EXPECT_EQ(p.deadline, late + P);
  EXPECT_EQ(p.frac_acc, p.period_frac);
  EXPECT_TRUE(FakeClock::delays.empty());
  EXPECT_TRUE(FakeClock::arms.empty());
  EXPECT_EQ(FakeClock::creates, 0) << "no wait, so no timer yet";

  pacer_frame(&p, 1);  // fast-forward: forgets the schedule, no wait
  EXPECT_EQ(p.pacer_started, 0);
  EXPECT_TRUE(FakeClock::arms.empty());
  FakeClock::now = 5;
  pacer_frame(&p, 0);  // re-anchors even though now is before the old deadline
  EXPECT_EQ(p.deadline, 5 + P);
  EXPECT_TRUE(FakeClock::arms.empty());
}

TEST_F(PacerTest, WaitSleepsTheLongPartAndSpinsTheRest) {
  struct Case {
    const char* name;
    bool timer;
    i32 arm_result, wait_result;
    u64 remaining;  // ticks of 100 ns
    std::vector<u64> arms;
    std::vector<u32> delays;
  } cases[] = {
      {"timer, exactly 200 us: spin only", true, 0, 1, 2000, {}, {}},
      {"timer, just over 200 us", true, 0, 1, 2001, {100100}, {}},
      {"timer, 5 ms: wake 100 us early", true, 0, 1, 50000, {4900000}, {}},
      {"timer arm fails: millisecond sleep", true, -1, 1, 50000, {4900000}, {4}},
      {"timer wait fails: millisecond sleep", true, 0, 0, 50000, {4900000}, {4}},
      {"no timer, 3.5 ms: sleep 2 ms", false, 0, 1, 35000, {}, {2}},
      {"no timer, 2.5 ms: spin only", false, 0, 1, 25000, {}, {}},
  };
  for (const Case& c : cases) {
    pacer_timer_close();
    FakeClock::reset(10000000, c.timer);
    FakeClock::arm_result = c.arm_result;
    FakeClock::wait_result = c.wait_result;
    // The counter read inside the call sees now + 0; the deadline is measured from it.
    const u64 deadline = FakeClock::now + c.remaining;
    const u64 got = pacer_wait_until(deadline, 10000000);
    EXPECT_GE(got, deadline) << c.name;
    EXPECT_EQ(FakeClock::arms, c.arms) << c.name;
    EXPECT_EQ(FakeClock::delays, c.delays) << c.name;
    EXPECT_EQ(pacer_timer_active(), c.timer ? 1 : 0) << c.name;
  }
}

// A wait longer than 100 ms is slept in slices of at most 100 ms, and after
// each the loop is asked whether to end it; a frame rate of 1 used to sleep
// its whole second (a tiny one for ever) without reading events, signals or
// the debug server.
int wake_calls = 0;
int wake_at = 0;  // the call that asks to end the wait (0: none)
int fake_wake() { return ++wake_calls == wake_at ? 1 : 0; }

TEST_F(PacerTest, LongWaitsLookAtTheLoopEveryHundredMilliseconds) {
  const u64 freq = 10000000;
  const u64 slice_ns = 100000000;  // 100 ms
  for (const bool timer : {true, false}) {
    SCOPED_TRACE(timer ? "with the timer" : "with millisecond sleeps");
    pacer_timer_close();
    FakeClock::reset(freq, timer);
    pacer_wake = fake_wake;
    wake_calls = 0;
    wake_at = 0;
    const u64 deadline = FakeClock::now + freq;  // one second away
    EXPECT_GE(pacer_wait_until(deadline, freq), deadline);
    for (const u64 ns : FakeClock::arms) EXPECT_LE(ns, slice_ns);
    for (const u32 ms : FakeClock::delays) EXPECT_LE(ms, 100u);
    EXPECT_GE(wake_calls, 9);

    // The loop asks to end the wait at its third look: the wait returns
    // early, after about 300 ms.
    wake_calls = 0;
    wake_at = 3;
    const u64 start = FakeClock::now;
    const u64 got = pacer_wait_until(start + freq, freq);
    EXPECT_LT(got, start + freq);
    EXPECT_LE(got - start, 3 * freq / 10 + 100);
    EXPECT_EQ(wake_calls, 3);
  }
  pacer_wake = nullptr;
}

// A frame whose wait was ended early is shown at once and gives its slot
// back: the next frame is due when it was, so the schedule never runs ahead,
// and the schedule goes on as if the woken frame had not been (at 7 fps
// the period has a fraction of a tick, whose share the frame gives back too).
TEST_F(PacerTest, AnEarlyWakeLeavesTheNextFrameDueWhenThisOneWas) {
  const u64 freq = 10000000;
  const struct {
    double fps;
    int wake_at;  // the look at the loop that ends the wait
  } rates[] = {{1.0, 2}, {7.0, 1}};
  for (const auto& r : rates) {
    pacer_state p;
    pacer_start(&p, freq, r.fps);
    pacer_frame(&p, 0);  // anchors
    const pacer_state unwoken_start = p;
    const u64 due = p.deadline;
    pacer_wake = fake_wake;
    wake_calls = 0;
    wake_at = r.wake_at;
    pacer_frame(&p, 0);
    EXPECT_LT(FakeClock::now, due) << r.fps;
    EXPECT_EQ(p.deadline, due) << r.fps;
    wake_at = 0;
    pacer_frame(&p, 0);
    EXPECT_GE(FakeClock::now, due) << r.fps;
    pacer_state unwoken = unwoken_start;
    pacer_frame(&unwoken, 0);
    EXPECT_EQ(p.deadline, unwoken.deadline) << r.fps;
    EXPECT_EQ(p.frac_acc, unwoken.frac_acc) << r.fps;
    EXPECT_EQ(p.deadline, due + p.period_ticks) << r.fps;
    pacer_wake = nullptr;
  }
}

TEST_F(PacerTest, TimerIsCreatedLazilyOnceUntilClosed) {
  FakeClock::reset(10000000, false);
  u64 before = FakeClock::now;
  EXPECT_EQ(pacer_wait_until(before, 10000000), before);  // already due: one read
  before = FakeClock::now;
  EXPECT_EQ(pacer_wait_until(before + 5000, 0), before);  // no frequency: one read
  EXPECT_EQ(FakeClock::creates, 0);
  pacer_wait_until(FakeClock::now + 5000, 10000000);
  pacer_wait_until(FakeClock::now + 5000, 10000000);
  EXPECT_EQ(FakeClock::creates, 1) << "a failed creation is not retried";
  EXPECT_EQ(pacer_timer_active(), 0);
  pacer_timer_close();
  EXPECT_EQ(FakeClock::closes, 0) << "nothing to close";
  FakeClock::create_result = 3;
  pacer_wait_until(FakeClock::now + 5000, 10000000);
  EXPECT_EQ(FakeClock::creates, 2);
  EXPECT_EQ(pacer_timer_active(), 1);
  pacer_timer_close();
  EXPECT_EQ(FakeClock::closes, 1);
  EXPECT_EQ(pacer_timer_active(), 0);
}

// The real clock and timer: only lower bounds, so a loaded machine passes.
TEST(PacerRealClock, WaitsAtLeastUntilTheDeadline) {
  pacer_timer_close();
  const u64 freq = pacer_counter_frequency();
  ASSERT_GT(freq, 0u);
  for (int i = 0; i < 3; ++i) {
    const u64 deadline = pacer_counter_now() + freq / 200;  // 5 ms
    EXPECT_GE(pacer_wait_until(deadline, freq), deadline);
    EXPECT_GE(pacer_counter_now(), deadline);
  }
  EXPECT_EQ(pacer_timer_active(), 1);
  pacer_state p;
  pacer_start(&p, freq, 500.0);
  pacer_frame(&p, 0);
  u64 prev = p.deadline;
  for (int i = 0; i < 5; ++i) {
    pacer_frame(&p, 0);
    EXPECT_GE(pacer_counter_now(), prev);
    EXPECT_GT(p.deadline, prev);
    prev = p.deadline;
  }
  pacer_timer_close();
  EXPECT_EQ(pacer_timer_active(), 0);
}

// ---- Host timing ------------------------------------------------------------

std::string dump_text(const host_timing_ring& ring) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  host_timing_dump(&ring, f);
  std::fclose(f);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

struct EnvGuard {
  std::string saved;
  bool had;
  EnvGuard() {
    const char* v = std::getenv("GENESIS_HOST_TIMING_DUMP");
    had = v != nullptr;
    if (had) saved = v;
  }
  ~EnvGuard() {
    if (had) setenv("GENESIS_HOST_TIMING_DUMP", saved.c_str(), 1);
    else unsetenv("GENESIS_HOST_TIMING_DUMP");
  }
};

TEST(HostTiming, RecordsSlowFramesAndConcealments) {
  static host_timing_ring ring;
  host_timing_reset(&ring);
  const u32 phases[9] = {1, 2, 0, 4, 5, 6, 7, 8, 9};
  audio_bridge_stats fig{};
  // Counter in microseconds: 49,999 us with no conceal change leaves no record.
  host_timing_record(&ring, 10, 1000, 1000 + 49999, 1000000, phases, &fig);
  EXPECT_EQ(ring.events, 0u);
  EXPECT_EQ(ring.max_frame_us, 49999u);
  host_timing_record(&ring, 11, 0, 50000, 1000000, phases, &fig);
  ASSERT_EQ(ring.events, 1u);
  EXPECT_EQ(ring.records[0].frame, 11u);
  EXPECT_EQ(ring.records[0].total_us, 50000u);
  EXPECT_EQ(ring.max_frame_us, 50000u);
  // A fast frame whose bridge concealed is kept, once.
  fig = {3, 480, 11, 22, 33};
  host_timing_record(&ring, 12, 0, 10, 1000000, phases, &fig);
  host_timing_record(&ring, 13, 0, 10, 1000000, phases, &fig);
  ASSERT_EQ(ring.events, 2u);
  EXPECT_EQ(ring.records[1].frame, 12u);
  EXPECT_EQ(ring.records[1].bridge.repeated, 480u);
  EXPECT_EQ(ring.last_conceals, 3u);
  EXPECT_EQ(ring.max_frame_us, 50000u);
  // Ticks are converted at the counter's rate; a bridge reset (count drops)
  // is a change too.
  fig.conceals = 0;
  host_timing_record(&ring, 14, 0, 30000000, 10000000, phases, &fig);
  ASSERT_EQ(ring.events, 3u);
  EXPECT_EQ(ring.records[2].total_us, 3000000u);

  EnvGuard guard;
  setenv("GENESIS_HOST_TIMING_DUMP", "1", 1);
  EXPECT_EQ(dump_text(ring),
            "[HOST-TIMING] events=3 retained=3 max_frame_us=3000000 "
            "phases=input,simulation,reserved,post,audio,persistence,present,layout,pacer\n"
            "[HOST-HITCH] frame=11 total_us=50000 phase_us=1,2,0,4,5,6,7,8,9 lock_us=0 "
            "callback_us=0 fill_us=0 conceals=0 repeated=0\n"
            "[HOST-HITCH] frame=12 total_us=10 phase_us=1,2,0,4,5,6,7,8,9 lock_us=11 "
            "callback_us=22 fill_us=33 conceals=3 repeated=480\n"
            "[HOST-HITCH] frame=14 total_us=3000000 phase_us=1,2,0,4,5,6,7,8,9 lock_us=11 "
            "callback_us=22 fill_us=33 conceals=0 repeated=480\n");
}

TEST(HostTiming, RingKeepsTheNewest128OldestFirst) {
  static host_timing_ring ring;
  host_timing_reset(&ring);
  for (u32 i = 0; i < 130; ++i) {
    const u32 phases[9] = {i, 0, 0, 0, 0, 0, 0, 0, 0};
    host_timing_record(&ring, i, 0, 60000 + i, 1000000, phases, nullptr);
  }
  EXPECT_EQ(ring.events, 130u);
  EnvGuard guard;
  setenv("GENESIS_HOST_TIMING_DUMP", "yes", 1);
  const std::string text = dump_text(ring);
  EXPECT_EQ(text.rfind("[HOST-TIMING] events=130 retained=128 max_frame_us=60129 ", 0), 0u);
  std::vector<u32> frames;
  for (size_t pos = text.find("[HOST-HITCH] frame="); pos != std::string::npos;
       pos = text.find("[HOST-HITCH] frame=", pos + 1))
    frames.push_back(u32(std::strtoul(text.c_str() + pos + 19, nullptr, 10)));
  ASSERT_EQ(frames.size(), 128u);
  EXPECT_EQ(frames.front(), 2u);
  EXPECT_EQ(frames.back(), 129u);
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i], frames[i - 1] + 1);
}

TEST(HostTiming, DumpOnlyWhenEnabled) {
  static host_timing_ring ring;
  host_timing_reset(&ring);
  host_timing_record(&ring, 1, 0, 100000, 1000000, nullptr, nullptr);
  EnvGuard guard;
  struct Case {
    const char* value;  // null = unset
    i32 enabled;
  } cases[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"0yes", 0}, {"1", 1}, {"true", 1}, {" ", 1}};
  for (const Case& c : cases) {
    if (c.value) setenv("GENESIS_HOST_TIMING_DUMP", c.value, 1);
    else unsetenv("GENESIS_HOST_TIMING_DUMP");
    EXPECT_EQ(host_timing_dump_enabled(), c.enabled) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(dump_text(ring).empty(), c.enabled == 0) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
