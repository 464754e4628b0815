#include "host/pacer.h"

#include <cstdlib>
#include <cstring>

#include <SDL.h>

#include "platform/os.h"

// ---- Clock and timer hooks --------------------------------------------------

namespace {
u64 sdl_counter() { return SDL_GetPerformanceCounter(); }
u64 sdl_frequency() { return SDL_GetPerformanceFrequency(); }
void sdl_delay(u32 ms) { SDL_Delay(ms); }
}  // namespace

const pacer_clock_ops pacer_clock_default = {
    sdl_counter, sdl_frequency, sdl_delay, os_timer_create, os_timer_arm, os_timer_wait, os_timer_close,
};
pacer_clock_ops pacer_clock = pacer_clock_default;

u64 pacer_counter_now() { return pacer_clock.counter(); }
u64 pacer_counter_frequency() { return pacer_clock.frequency(); }

// ---- Pacer ------------------------------------------------------------------

namespace {
i32 pacer_timer = -1;
bool pacer_timer_attempted = false;

// a * b / c without overflow of the product (c not 0).
u64 mul_div(u64 a, u64 b, u64 c) { return u64(static_cast<unsigned __int128>(a) * b / c); }
}  // namespace

void pacer_start(pacer_state* pacer, u64 counter_freq, double target_fps) {
  if (!(target_fps > 0.0)) target_fps = 60000.0 / 1001.0;
  double p = double(counter_freq) / target_fps;
  // A period beyond 2^63 ticks cannot be meant; keep the conversion defined.
  if (p > 9.2e18) p = 9.2e18;
  pacer->counter_freq = counter_freq;
  pacer->period_ticks = u64(p);
  pacer->period_frac = p - double(pacer->period_ticks);
  pacer->frac_acc = 0.0;
  pacer->deadline = 0;
  pacer->pacer_started = 0;
}

int (*pacer_wake)() = nullptr;

void pacer_frame(pacer_state* pacer, i32 unpaced) {
  if (unpaced) {
    pacer->pacer_started = 0;
    return;
  }
  const u64 now = pacer_clock.counter();
  if (!pacer->pacer_started || (now > pacer->deadline && now - pacer->deadline > pacer->period_ticks)) {
    pacer->deadline = now;
    pacer->pacer_started = 1;
    pacer->frac_acc = 0.0;
  }
  const u64 target = pacer->deadline;
  const double frac_before = pacer->frac_acc;
  pacer->frac_acc += pacer->period_frac;
  u64 next = target + pacer->period_ticks;
  if (pacer->frac_acc >= 1.0) {
    next += 1;
    pacer->frac_acc -= 1.0;
  }
  pacer->deadline = next;
  if (now < target && pacer_wait_until(target, pacer->counter_freq) < target) {
    // Woken early for the loop: this frame is shown now and gives its slot
    // back, so the next one is due when this one was and the schedule
    // never runs ahead of the clock.
    pacer->deadline = target;
    pacer->frac_acc = frac_before;
  }
}

namespace {

// Sleeps `ticks` of a long wait in one piece: on the timer when there is
// one (and it works), else in milliseconds.
void sleep_slice(u64 ticks, u64 counter_freq) {
  if (pacer_timer >= 0 && pacer_clock.timer_arm(pacer_timer, mul_div(ticks, 1000000000u, counter_freq)) == 0 &&
      pacer_clock.timer_wait(pacer_timer) == 1)
    return;
  const u64 ms = mul_div(ticks, 1000u, counter_freq);
  pacer_clock.delay_ms(u32(ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : ms));
}

}  // namespace

u64 pacer_wait_until(u64 deadline, u64 counter_freq) {
  u64 now = pacer_clock.counter();
  if (counter_freq == 0 || now >= deadline) return now;

  if (!pacer_timer_attempted) {
    pacer_timer_attempted = true;
    const i32 t = pacer_clock.timer_create();
    pacer_timer = t >= 0 ? t : -1;
  }

  // A wait longer than the wake interval is slept in slices of it, and after
  // each the loop is asked whether something came in that must be answered
  // at once; the last stretch is slept and spun as every short wait is.
  const u64 slice = mul_div(PACER_WAKE_MS, counter_freq, 1000u);
  while (slice > 0 && deadline - now > slice) {
    sleep_slice(slice, counter_freq);
    now = pacer_clock.counter();
    if (now >= deadline) return now;
    if (pacer_wake != nullptr && pacer_wake() != 0) return now;
  }

  const u64 remaining = deadline - now;
  bool millisecond_sleep = pacer_timer < 0;
  if (pacer_timer >= 0) {
    const u64 r = mul_div(remaining, 10000000u, counter_freq);  // units of 100 ns
    if (r > 2000) {
      // Wake 100 us early and spin the rest.
      const bool slept =
          pacer_clock.timer_arm(pacer_timer, (r - 1000) * 100) == 0 && pacer_clock.timer_wait(pacer_timer) == 1;
      if (!slept) millisecond_sleep = true;
    }
  }
  if (millisecond_sleep) {
    const u64 ms = mul_div(remaining, 1000u, counter_freq);
    if (ms > 2) pacer_clock.delay_ms(u32(ms - 1 > 0xFFFFFFFFu ? 0xFFFFFFFFu : ms - 1));
  }
  do {
    now = pacer_clock.counter();
  } while (now < deadline);
  return now;
}

i32 pacer_timer_active() { return pacer_timer >= 0 ? 1 : 0; }

void pacer_timer_close() {
  if (pacer_timer >= 0) pacer_clock.timer_close(pacer_timer);
  pacer_timer = -1;
  pacer_timer_attempted = false;
}

// ---- Host timing records ----------------------------------------------------

void host_timing_reset(host_timing_ring* ring) { std::memset(ring, 0, sizeof *ring); }

void host_timing_record(host_timing_ring* ring, u32 frame, u64 frame_start, u64 now, u64 counter_freq,
                        const u32* phase_us, const audio_bridge_stats* bridge) {
  audio_bridge_stats figures{};
  if (bridge) figures = *bridge;
  u64 us = 0;
  if (counter_freq != 0 && now > frame_start) us = mul_div(now - frame_start, 1000000u, counter_freq);
  const u32 total_us = us > 0xFFFFFFFFu ? 0xFFFFFFFFu : u32(us);
  if (total_us > ring->max_frame_us) ring->max_frame_us = total_us;
  if (total_us >= 50000 || figures.conceals != ring->last_conceals) {
    host_timing_event& e = ring->records[ring->events % HOST_TIMING_RING_SIZE];
    e.frame = frame;
    e.total_us = total_us;
    for (u32 i = 0; i < HOST_TIMING_PHASES; ++i) e.phase_us[i] = phase_us ? phase_us[i] : 0;
    e.bridge = figures;
    ring->events += 1;
  }
  ring->last_conceals = figures.conceals;
}

i32 host_timing_dump_enabled() {
  const char* v = std::getenv("GENESIS_HOST_TIMING_DUMP");
  return (v && v[0] != '\0' && v[0] != '0') ? 1 : 0;
}

void host_timing_dump(const host_timing_ring* ring, FILE* out) {
  if (!host_timing_dump_enabled()) return;
  const u32 retained = ring->events < HOST_TIMING_RING_SIZE ? ring->events : HOST_TIMING_RING_SIZE;
  std::fprintf(out,
               "[HOST-TIMING] events=%u retained=%u max_frame_us=%u "
               "phases=input,simulation,reserved,post,audio,persistence,present,layout,pacer\n",
               unsigned(ring->events), unsigned(retained), unsigned(ring->max_frame_us));
  for (u32 k = ring->events - retained; k != ring->events; ++k) {
    const host_timing_event& e = ring->records[k % HOST_TIMING_RING_SIZE];
    std::fprintf(out, "[HOST-HITCH] frame=%u total_us=%u phase_us=", unsigned(e.frame), unsigned(e.total_us));
    for (u32 i = 0; i < HOST_TIMING_PHASES; ++i) std::fprintf(out, "%s%u", i == 0 ? "" : ",", unsigned(e.phase_us[i]));
    std::fprintf(out, " lock_us=%u callback_us=%u fill_us=%u conceals=%llu repeated=%llu\n", unsigned(e.bridge.lock_us),
                 unsigned(e.bridge.callback_us), unsigned(e.bridge.fill_us),
                 static_cast<unsigned long long>(e.bridge.conceals),
                 static_cast<unsigned long long>(e.bridge.repeated));
  }
}
