// Frame pacing and host timing records.
//
// The pacer holds presentation to the target frame rate with a fixed-point
// deadline on the performance counter: a one-shot high-resolution timer
// covers the long part of each wait, a millisecond sleep stands in when no
// timer exists, and a short spin ends it. The host timing ring keeps the
// phase times of slow or audibly disturbed host frames for a report at exit.
#pragma once

#include <cstdio>

#include "base/types.h"
#include "sound/audio_out.h"  // audio_bridge_stats

// ---- Clock and timer hooks --------------------------------------------------

// Where the pacer reads time and sleeps. The defaults are SDL's performance
// counter and delay and the platform's one-shot timer; tests install a fake
// clock.
struct pacer_clock_ops {
  u64 (*counter)();                           // performance counter now
  u64 (*frequency)();                         // counter ticks per second
  void (*delay_ms)(u32 ms);                   // millisecond sleep
  i32 (*timer_create)();                      // handle >= 0, or negative
  i32 (*timer_arm)(i32 timer, u64 delay_ns);  // 0 armed, else failed
  i32 (*timer_wait)(i32 timer);               // 1 when the timer fired
  void (*timer_close)(i32 timer);
};

extern pacer_clock_ops pacer_clock;
extern const pacer_clock_ops pacer_clock_default;

// The counter and its frequency through the hooks.
u64 pacer_counter_now();
u64 pacer_counter_frequency();

// ---- Pacer ------------------------------------------------------------------

struct pacer_state {
  u64 counter_freq;    // performance-counter ticks per second
  u64 period_ticks;    // whole ticks per frame (truncated)
  double period_frac;  // the fraction the truncation dropped, 0 <= x < 1
  double frac_acc;     // fractions not yet turned into a tick
  u64 deadline;        // counter value at which the next frame is due
  u8 pacer_started;    // 0 re-anchors at the next paced frame
};

// Prepares the pacer for `target_fps` frames per second on a counter of
// `counter_freq` ticks per second. A rate that is not above 0 is taken as
// 60000/1001.
void pacer_start(pacer_state* pacer, u64 counter_freq, double target_fps);

// The pacer step of one presented frame. With `unpaced` (fast-forward or an
// uncapped run) it only forgets the schedule; otherwise it advances the
// deadline by one period and waits for the frame's due time. A frame more
// than one period late re-anchors the schedule at the present instead of
// catching up. A wait that `pacer_wake` ends early shows the frame at once
// and leaves the next frame due when this one was.
void pacer_frame(pacer_state* pacer, i32 unpaced);

// The longest sleep of a wait between two looks at what the loop must
// answer (a quit, Escape, a debug request).
constexpr u64 PACER_WAKE_MS = 100;
// Asked after every PACER_WAKE_MS of a longer wait; non-zero ends the wait
// at once. Null (the default): never asked.
extern int (*pacer_wake)();

// Sleeps and spins until the counter reaches `deadline`, or until
// `pacer_wake` asks to end the wait; returns the last counter value read
// (below the deadline only when woken).
u64 pacer_wait_until(u64 deadline, u64 counter_freq);
// 1 while the waitable timer exists.
i32 pacer_timer_active();
// Closes the timer when it exists and allows a new creation attempt.
void pacer_timer_close();

// ---- Host timing records ----------------------------------------------------

constexpr u32 HOST_TIMING_PHASES = 9;  // input, simulation, reserved, post,
                                       // audio, persistence, present, layout, pacer
// Indices into a host frame's phase times, in that order. The reserved one
// is never written.
constexpr u32 HOST_PHASE_INPUT = 0;
constexpr u32 HOST_PHASE_SIMULATION = 1;
constexpr u32 HOST_PHASE_RESERVED = 2;
constexpr u32 HOST_PHASE_POST = 3;
constexpr u32 HOST_PHASE_AUDIO = 4;
constexpr u32 HOST_PHASE_PERSISTENCE = 5;
constexpr u32 HOST_PHASE_PRESENT = 6;
constexpr u32 HOST_PHASE_LAYOUT = 7;
constexpr u32 HOST_PHASE_PACER = 8;
constexpr u32 HOST_TIMING_RING_SIZE = 128;

struct host_timing_event {
  u32 frame;
  u32 total_us;  // host frame start to the end of presentation
  u32 phase_us[HOST_TIMING_PHASES];
  audio_bridge_stats bridge;  // the bridge's figures of that host frame
};

struct host_timing_ring {
  host_timing_event records[HOST_TIMING_RING_SIZE];
  u32 events;         // records ever written
  u32 max_frame_us;   // largest total_us seen
  u64 last_conceals;  // the bridge's conceal count at the previous host frame
};

// Zeroes the ring.
void host_timing_reset(host_timing_ring* ring);

// Takes the timing of one host frame that started at counter value
// `frame_start` and ended at `now`: raises max_frame_us, and keeps a record
// when the frame took 50 ms or more or the bridge concealed since the
// previous frame. `bridge` is the frame's copy of `audio_get_bridge_stats`
// and `phase_us` its nine phase times (null: zeros).
void host_timing_record(host_timing_ring* ring, u32 frame, u64 frame_start, u64 now, u64 counter_freq,
                        const u32* phase_us, const audio_bridge_stats* bridge);

// Writes the "[HOST-TIMING]" summary and one "[HOST-HITCH]" line per
// retained record, oldest first, when the dump is enabled.
void host_timing_dump(const host_timing_ring* ring, FILE* out);
// 1 when GENESIS_HOST_TIMING_DUMP is set, not empty and not starting with '0'.
i32 host_timing_dump_enabled();
