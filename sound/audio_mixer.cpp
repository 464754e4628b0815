// Per-frame sound mixer.
#include "sound/audio_mixer.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "machine/machine.h"
#include "sound/audio_mixer_internal.h"
#include "sound/fm_shadow.h"
#include "sound/psg.h"

// Starts all zero; `read` stays 0 until the first rendered frame reads the switches from the
// environment, so they are read once per process.
audio_mixer_toggles audio_toggles = {};

namespace {

// One frame's writes as drained; `arrival` is the drain index, the tie-break for writes stamped at
// the same master clock.
audio_drained drained[AUDIO_QUEUE_SLOTS];
// Staging for the writes that spread hands back to the queue, rebased to the next frame.
audio_write carry[AUDIO_QUEUE_SLOTS];

std::FILE* applied_log = nullptr;
bool applied_log_read = false;

// A switch is on when its value is set, not empty and does not begin with '0': "0" and "" are off,
// "1" or "yes" are on.
bool env_on(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}

void read_toggles() {
  audio_toggles.no_spread = env_on("GENESIS_MIXER_NO_SPREAD");
  audio_toggles.no_pairguard = env_on("GENESIS_MIXER_NO_PAIRGUARD");
  audio_toggles.no_leftover = env_on("GENESIS_MIXER_NO_LEFTOVER");
  audio_toggles.no_clamp = env_on("GENESIS_MIXER_NO_CLAMP");
  audio_toggles.read = 1;
  if (audio_toggles.no_spread | audio_toggles.no_pairguard | audio_toggles.no_leftover | audio_toggles.no_clamp) {
    std::fprintf(stderr, "[MIXER-TOGGLE] no_spread=%d no_pairguard=%d no_leftover=%d no_clamp=%d\n",
                 audio_toggles.no_spread, audio_toggles.no_pairguard, audio_toggles.no_leftover,
                 audio_toggles.no_clamp);
  }
}

void open_applied_log() {
  applied_log_read = true;
  const char* path = std::getenv("GENESIS_AUDIO_APPLIEDDUMP");
  // A failed open leaves applied_log null, and with it all applied logging off; applied_log_read
  // keeps it from being tried again.
  if (path != nullptr && path[0] != '\0') applied_log = std::fopen(path, "w");
}

// Orders by master clock, then by arrival, so writes with equal times keep their drain order
// through the sort.
inline bool drained_less(const audio_drained& a, const audio_drained& b) { return audio_write_compare(&a, &b) < 0; }

// An address write takes the time of the data write that follows it for the
// same part, so the pair is applied together however far apart the two were
// stamped. Another address write of the same part ends the search.
void pair_guard(u32 n) {
  for (u32 i = 0; i < n; ++i) {
    const u8 kind = drained[i].entry.kind;
    if (!audio_write_is_fm_address(kind)) continue;
    for (u32 j = i + 1; j < n; ++j) {
      const u8 k = drained[j].entry.kind;
      // Example: an address write at mc 100 and its data write at mc 300 both end at 300; the
      // address write arrived first, so the sort still places it before the data.
      if (k == audio_write_fm_data_of(kind)) {
        drained[i].entry.mc = drained[j].entry.mc;
        break;
      }
      if (k == kind) break;
    }
  }
}

// Moves the writes beyond the span (and a trailing address write whose data
// write has not come yet) to the next frame; returns how many stay.
u32 spread(u32 n, u32 frame_mc) {
  u32 keep = n;
  while (keep > 0 && drained[keep - 1].entry.mc > frame_mc) --keep;
  // Example: frame_mc 1000, an address write at 900, then data at 1200: the data goes for being
  // late, and the address write goes with it so the pair is applied together.
  if (keep > 0 && audio_write_is_fm_address(drained[keep - 1].entry.kind)) --keep;
  if (keep == n) return n;
  u64 moved = 0;
  for (u32 i = keep; i < n; ++i) {
    audio_write w = drained[i].entry;
    // Times become offsets into the next frame; a kept-back write from inside the span, like the
    // address write at 900, lands at 0.
    w.mc = w.mc > frame_mc ? w.mc - frame_mc : 0;
    carry[moved++] = w;
  }
  audio_queue_push_batch(carry, moved);
  return keep;
}

void log_applied(const audio_drained& d, u32 t) {
  if (audio_write_is_psg(d.entry.kind)) {
    std::fprintf(applied_log, "f=%" PRIu32 " APP PSG $%02X cyc=%" PRIu32 " pi=%" PRIu32 "\n", machine_frame,
                 d.entry.value, t, d.arrival);
  } else {
    std::fprintf(applied_log, "f=%" PRIu32 " APP FM  p%u $%02X cyc=%" PRIu32 " pi=%" PRIu32 "\n", machine_frame,
                 static_cast<unsigned>(d.entry.kind), d.entry.value, t, d.arrival);
  }
}

}  // namespace

int audio_write_compare(const audio_drained* a, const audio_drained* b) {
  if (a->entry.mc != b->entry.mc) return a->entry.mc < b->entry.mc ? -1 : 1;
  if (a->arrival != b->arrival) return a->arrival < b->arrival ? -1 : 1;
  return 0;
}

void audio_reset() {
  fm_init();
  psg_reset();
  fm_shadow_arm();
}

void audio_render_frame(u32 frame_mc, fm_frame* fm_out, u64 fm_max, u64* fm_count, i16* psg_out, u64 psg_max,
                        u64* psg_count) {
  if (!audio_toggles.read) read_toggles();
  if (!applied_log_read) open_applied_log();

  // Drain in arrival order.
  u32 n = 0;
  // At most AUDIO_QUEUE_SLOTS writes per frame; any more stay queued for a later frame.
  while (n < AUDIO_QUEUE_SLOTS && audio_queue_pop(&drained[n].entry)) {
    drained[n].arrival = n;
    ++n;
  }

  if (!audio_toggles.no_pairguard) pair_guard(n);
  if (!std::is_sorted(drained, drained + n, drained_less)) std::sort(drained, drained + n, drained_less);
  if (!audio_toggles.no_spread && n > 0) n = spread(n, frame_mc);

  u32 fm_pos = 0;
  u32 psg_pos = 0;
  for (u32 i = 0; i < n; ++i) {
    const audio_drained& d = drained[i];
    u32 t;
    if (audio_write_is_psg(d.entry.kind)) {
      // Each chip's clock only moves forward: a write stamped before the chip's position (psg_pos
      // 500, write at 300) is applied at 500, with no run.
      t = std::max(d.entry.mc, psg_pos);
      if (t > psg_pos) psg_run(t - psg_pos);
      psg_write(d.entry.value);
      psg_pos = t;
    } else {
      t = std::max(d.entry.mc, fm_pos);
      if (t > fm_pos) {
        fm_run(t - fm_pos);
        // The shadow is advanced in step with the chip, so fm_shadow_compare sees both at the same
        // point.
        fm_shadow_run(t - fm_pos);
      }
      // Kinds numbered above AUDIO_WRITE_FM_DATA_II advance the FM clock here but reach neither
      // the chip nor the shadow.
      if (d.entry.kind <= AUDIO_WRITE_FM_DATA_II) {
        fm_write(d.entry.kind, d.entry.value);
        fm_shadow_write(d.entry.kind, d.entry.value);
      }
      fm_pos = t;
    }
    if (applied_log != nullptr) log_applied(d, t);
  }

  // A chip that a late write (with the spread off) already took beyond the
  // span stays where it is.
  if (frame_mc > fm_pos) {
    fm_run(frame_mc - fm_pos);
    fm_shadow_run(frame_mc - fm_pos);
  }
  if (frame_mc > psg_pos) psg_run(frame_mc - psg_pos);
  if (!audio_toggles.no_leftover) psg_drop_remainder();
  if (applied_log != nullptr) std::fflush(applied_log);

  // Each out array takes at most its caller's max; the counts report that capped figure.
  const u64 h = std::min(fm_pending(), fm_max);
  const u64 m = std::min(psg_pending(), psg_max);
  if (fm_out != nullptr && h > 0) fm_read(fm_out, h);
  if (psg_out != nullptr && m > 0) psg_read(psg_out, m);
  // Runs after fm_read, since it checks the samples just placed in fm_out.
  if (fm_out != nullptr && h > 0) fm_shadow_compare(fm_out, h);
  if (fm_count != nullptr) *fm_count = h;
  if (psg_count != nullptr) *psg_count = m;
}
