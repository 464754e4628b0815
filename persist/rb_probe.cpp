// Determinism probe: periodic snapshot, live recording, restore and replay.
#include "persist/rb_probe.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/glue_save.h"
#include "persist/rb_blob.h"
#include "persist/rb_selftest.h"

namespace {

// These indices select both timing and SERIES_NAMES, and their order matches samples[4] in
// rb_probe_stats.
enum { SERIES_SAVE, SERIES_LOAD, SERIES_DIGEST, SERIES_RESIM, SERIES_COUNT };
const char* const SERIES_NAMES[SERIES_COUNT] = {"save", "load", "digest", "resim"};

// Fixed-capacity series; add_sample drops any sample past RB_PROBE_MAX_SAMPLES.
struct series {
  double sample[RB_PROBE_MAX_SAMPLES];
  u32 count;
};

bool settings_read = false;
// The same defaults as rb_probe_parse_settings: period 0 is off, depth 8, and selftest -1 is off.
rb_probe_settings cfg{0, 8, 0, 0, -1};

u32 ticks = 0;
// 0 means idle; k means the base is taken and k - 1 live ticks are recorded.
u32 pass_state = 0;
// Base snapshot buffer; like the digest scratch it only grows and is kept across resets.
u8* base = nullptr;
u64 base_capacity = 0;
u64 base_length = 0;
rb_digest base_digest{};
// Slot s holds the input and digest after live tick s + 1 of the running pass.
frame_input rec_input[RB_PROBE_MAX_DEPTH];
rb_digest rec_digest[RB_PROBE_MAX_DEPTH];
u32 passes = 0;
u32 divergences = 0;
u32 asymmetric = 0;
// Starts at the maximum so the first save replaces it.
u64 len_min = ~0ull;
u64 len_max = 0;
series timing[SERIES_COUNT];
session_hooks replay_hooks{};

double now_ms() {
  using namespace std::chrono;
  // steady_clock is monotonic; only differences of these values are used.
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

void add_sample(int which, double ms) {
  series& s = timing[which];
  if (s.count < RB_PROBE_MAX_SAMPLES) s.sample[s.count++] = ms;
}

// Leading decimal integer; no digits reads as 0.
int leading_int(const char* text) {
  // Non-numeric text reads as 0; values outside int saturate at its limits.
  const long v = std::strtol(text, nullptr, 10);
  return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : int(v);
}

// Keeps base, its capacity and the replay hooks; only counters and pass progress restart.
void reset_state() {
  ticks = 0;
  pass_state = 0;
  base_length = 0;
  base_digest = {};
  passes = divergences = asymmetric = 0;
  len_min = ~0ull;
  len_max = 0;
  for (series& s : timing) s.count = 0;
}

void apply(const rb_probe_settings& s) {
  // Set first so settle never reads the environment over explicit settings.
  settings_read = true;
  cfg = s;
  reset_state();
  if (cfg.period > 0)
    std::fprintf(stderr, "rb_probe: armed period=%d depth=%d statics=%d stackscan=%d\n", cfg.period, cfg.depth,
                 cfg.statics, cfg.stackscan);
}

void settle() {
  // The environment is read at most once per run.
  if (settings_read) return;
  apply(rb_probe_parse_settings(std::getenv("GENESIS_RB_PROBE"), std::getenv("GENESIS_RB_PROBE_STACKSCAN"),
                                std::getenv("GENESIS_RB_PROBE_STATICS"), std::getenv("GENESIS_RB_SELFTEST")));
}

void part_list(const rb_digest& a, const rb_digest& b, char (&out)[256]) {
  rb_digest_diff_names(&a, &b, out, sizeof out);
}

// Words on the game fiber's stack that look like heap pointers: such a
// pointer would dangle after a restore into another heap layout.
__attribute__((no_sanitize_address)) u64 load_word(const u8* p) {
  u64 v = 0;
  // Byte-wise volatile reads build a little-endian word at any alignment; the attribute keeps
  // address sanitizer checks off these raw stack reads.
  for (int i = 0; i < 8; ++i) v |= u64(static_cast<const volatile u8*>(p)[i]) << (8 * i);
  return v;
}

void stack_scan(u32 pass) {
  u8* low = nullptr;
  u8* top = nullptr;
  // Failed or empty bounds skip the scan without output.
  if (glue_game_stack_bounds(&low, &top) != 0 || low == nullptr || top <= low) return;
  const u8* p = low;
  while (p + 8 <= top && load_word(p) == 0) p += 8;
  const size_t words = size_t(top - p) / 8;
  // The heap reference is the address of a fresh 64-byte block, freed at once; only its address is
  // compared.
  void* sample_block = std::malloc(64);
  const u64 heap = reinterpret_cast<uintptr_t>(sample_block);
  std::free(sample_block);
  const u64 lo = reinterpret_cast<uintptr_t>(low);
  const u64 hi = reinterpret_cast<uintptr_t>(top);
  size_t refs = 0;
  for (size_t i = 0; i < words; ++i, p += 8) {
    const u64 w = load_word(p);
    // Skipped are words pointing into the stack itself, values up to 0x10000, and words 1 GiB
    // (0x40000000) or more from the heap reference; the rest count as likely heap pointers.
    if (w >= lo && w < hi) continue;
    if (w <= 0x10000) continue;
    const u64 distance = w > heap ? w - heap : heap - w;
    if (distance >= 0x40000000ull) continue;
    // Only the first 16 are printed, but all are counted.
    if (refs < 16) std::fprintf(stderr, "rb_probe:   stack+%#zx -> %#zx (heap?)\n", size_t(p - low), size_t(w));
    ++refs;
  }
  std::fprintf(stderr, "rb_probe: stackscan pass=%u words=%zu heap_refs=%zu\n", pass, words, refs);
}

}  // namespace

rb_probe_settings rb_probe_parse_settings(const char* probe, const char* stackscan, const char* statics,
                                          const char* selftest) {
  rb_probe_settings s{0, 8, 0, 0, -1};
  if (probe != nullptr && probe[0] != '\0') {
    // Example: "30:4" gives period 30 and depth 4; a period below 1 turns the probe off.
    s.period = leading_int(probe);
    if (s.period < 1) s.period = 0;
    const char* colon = std::strchr(probe, ':');
    if (colon != nullptr && colon[1] != '\0') s.depth = leading_int(colon + 1);
  }
  s.depth = std::clamp(s.depth, 1, RB_PROBE_MAX_DEPTH);
  // Depth must stay below the period: "5:10" gives depth 4; "1" and an off probe both give depth
  // 1.
  if (s.depth >= s.period) s.depth = s.period - 1 > 0 ? s.period - 1 : 1;
  s.stackscan = stackscan != nullptr && leading_int(stackscan) != 0 ? 1 : 0;
  s.statics = statics != nullptr && leading_int(statics) != 0 ? 1 : 0;
  // Any integer is kept; only values of 0 or more trigger the self-test.
  if (selftest != nullptr && selftest[0] != '\0') s.selftest_tick = leading_int(selftest);
  return s;
}

void rb_probe_configure(const rb_probe_settings* settings) {
  if (settings != nullptr) apply(*settings);
}

rb_probe_settings rb_probe_current_settings() {
  settle();
  return cfg;
}

rb_probe_stats rb_probe_get_stats() {
  rb_probe_stats s{ticks, pass_state, passes, divergences, asymmetric, {}};
  for (int i = 0; i < SERIES_COUNT; ++i) s.samples[i] = timing[i].count;
  return s;
}

// Null clears the hooks back to empty.
void rb_probe_set_hooks(const session_hooks* hooks) { replay_hooks = hooks != nullptr ? *hooks : session_hooks{}; }

int rb_probe_armed() {
  settle();
  return cfg.period > 0 || cfg.selftest_tick >= 0 ? 1 : 0;
}

void rb_probe_pre_tick() {
  settle();
  if (cfg.period <= 0 && cfg.selftest_tick < 0) return;
  // The self-test runs at the matching tick before this tick's snapshot is considered.
  if (cfg.selftest_tick >= 0 && u32(cfg.selftest_tick) == ticks) {
    std::fprintf(stderr, "rb_probe: selftest at tick %u\n", ticks);
    rb_selftest();
  }
  // A pass starts only when idle, never at tick 0, and on multiples of the period.
  if (cfg.period <= 0 || pass_state != 0 || ticks == 0 || ticks % u32(cfg.period) != 0) return;

  const u64 need = rb_state_size();
  if (base_capacity < need) {
    u8* grown = static_cast<u8*>(std::realloc(base, size_t(need)));
    if (grown == nullptr) return;
    base = grown;
    base_capacity = need;
  }
  double t0 = now_ms();
  // A failed save still updates len_min with 0 and records its timing.
  base_length = rb_state_save(base, base_capacity);
  add_sample(SERIES_SAVE, now_ms() - t0);
  len_min = std::min(len_min, base_length);
  len_max = std::max(len_max, base_length);
  if (base_length == 0) {
    std::fprintf(stderr, "rb_probe: save failed at tick %u\n", ticks);
    return;
  }
  t0 = now_ms();
  rb_state_digest(&base_digest);
  add_sample(SERIES_DIGEST, now_ms() - t0);
  // Base and its digest are taken; the next post_tick records the first live tick.
  pass_state = 1;
}

void rb_probe_post_tick() {
  // Ticks count even when only the self-test is armed.
  ++ticks;
  if (cfg.period <= 0 || pass_state == 0) return;

  const u32 k = pass_state;
  std::memcpy(&rec_input[k - 1], session_latched_input(), sizeof(frame_input));
  rb_state_digest(&rec_digest[k - 1]);
  pass_state = k + 1;
  // Recording continues until depth ticks are held: with depth 4, pass_state 1 to 4 fill slots 0
  // to 3, then the fifth check starts the replay.
  if (k + 1 <= u32(cfg.depth)) return;

  const u32 depth = u32(cfg.depth);
  // Tick of the base snapshot: with period 30 and depth 4 the base is taken at 30, ticks reaches
  // 34, so b is 30.
  const u32 b = ticks - depth;
  const u32 pass = ++passes;
  // Idle is set before the restore, so a failed load below still leaves the probe ready for the
  // next period.
  pass_state = 0;

  double t0 = now_ms();
  const int loaded = rb_state_load(base, base_length);
  add_sample(SERIES_LOAD, now_ms() - t0);
  if (!loaded) {
    std::fprintf(stderr, "rb_probe: DIVERGE pass=%u tick=%u restore failed\n", pass, b);
    ++divergences;
    return;
  }
  if (cfg.stackscan) stack_scan(pass);

  char names[256];
  rb_digest restored;
  rb_state_digest(&restored);
  // A restore that does not reproduce the base digest counts as asymmetric, but the replay still
  // runs.
  if (restored.combined != base_digest.combined) {
    part_list(base_digest, restored, names);
    std::fprintf(stderr, "rb_probe: ASYMMETRIC pass=%u tick=%u restore digest differs in %s\n", pass, b, names);
    ++asymmetric;
  }

  bool diverged = false;
  for (u32 s = 0; s < depth; ++s) {
    t0 = now_ms();
    // Replays with the recorded input and the replay hooks.
    session_tick(&rec_input[s], nullptr, &replay_hooks);
    add_sample(SERIES_RESIM, now_ms() - t0);
    rb_digest replay;
    rb_state_digest(&replay);
    // Only the first diverging step is printed; the rest still run so the machine ends at the live
    // tick count, and the pass counts one divergence.
    if (replay.combined != rec_digest[s].combined && !diverged) {
      diverged = true;
      part_list(rec_digest[s], replay, names);
      std::fprintf(stderr, "rb_probe: DIVERGE pass=%u tick=%u step=%d/%d parts=%s live=%016llx replay=%016llx\n", pass,
                   b + s, int(s + 1), int(depth), names, (unsigned long long)rec_digest[s].combined,
                   (unsigned long long)replay.combined);
    }
  }
  if (diverged) ++divergences;
  else std::fprintf(stderr, "rb_probe: pass=%u tick=%u depth=%d OK\n", pass, b, int(depth));
}

void rb_probe_summary() {
  settle();
  if (cfg.period <= 0) return;
  for (int i = 0; i < SERIES_COUNT; ++i) {
    series& s = timing[i];
    const u32 n = s.count;
    if (n == 0) continue;
    // Sorted in place; with n = 8 the p99 index is 8 * 99 / 100 = 7, the maximum.
    std::sort(s.sample, s.sample + n);
    std::fprintf(stderr, "rb_probe: cost %-6s n=%u p50=%.3fms p99=%.3fms max=%.3fms\n", SERIES_NAMES[i], n,
                 s.sample[n / 2], s.sample[(u64(n) * 99) / 100], s.sample[n - 1]);
  }
  // len_max stays 0 when no save succeeded.
  if (len_max != 0)
    std::fprintf(stderr, "rb_probe: snapshot bytes min=%zu max=%zu\n", size_t(len_min), size_t(len_max));
  std::fprintf(stderr, "rb_probe: summary passes=%u divergences=%u asymmetric=%u period=%d depth=%d\n", passes,
               divergences, asymmetric, cfg.period, cfg.depth);
}
