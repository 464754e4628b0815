// The session tick and its hook functions.
#include "machine/session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/glue_state.h"
#include "sound/audio_mixer.h"

namespace {

// The latched record persists between ticks, so a tick given a null input replays the previous
// frame's pads.
frame_input session_input;
// Counts closed frames only; a tick stopped by its post hook does not add to it.
u32 session_ticks = 0;

// The tick's own sound buffers, for callers without a usable audio sink.
fm_frame own_fm[SESSION_FM_FRAMES];
i16 own_psg[SESSION_PSG_SAMPLES];

// What the last tick rendered into a caller's sink (zero counts when it used
// its own buffers); the drain hook reads it.
const fm_frame* drain_fm = nullptr;
// FM count is in stereo frames, PSG count in samples.
u64 drain_fm_count = 0;
const i16* drain_psg = nullptr;
u64 drain_psg_count = 0;

// Registered through session_set_video_begin; while null both begin hooks do nothing.
void (*video_begin)() = nullptr;

// GENESIS_AUDIO_PREDRC dump files, decided once per process.
bool predrc_read = false;
std::FILE* predrc_fm = nullptr;
std::FILE* predrc_psg = nullptr;

// Runs at most once per process: predrc_read is set first, so a missing variable, an overlong name
// or a failed fopen is not retried and leaves the files null.
void predrc_open() {
  predrc_read = true;
  const char* prefix = std::getenv("GENESIS_AUDIO_PREDRC");
  if (prefix == nullptr || prefix[0] == '\0') return;
  char name[512];
  // snprintf returns the full length it needed, so n at or above the buffer size means the name
  // was truncated and no file is opened.
  int n = std::snprintf(name, sizeof name, "%s.fm.s16", prefix);
  if (n > 0 && n < int(sizeof name)) predrc_fm = std::fopen(name, "wb");
  n = std::snprintf(name, sizeof name, "%s.psg.s16", prefix);
  if (n > 0 && n < int(sizeof name)) predrc_psg = std::fopen(name, "wb");
  std::fprintf(stderr, "[PREDRC] dumping pre-resample mixer output to %s.{fm,psg}.s16\n", prefix);
}

// The record is hashed whole: its padding bytes are kept zero whatever the
// caller left in them.
void latch(const frame_input* input) {
  std::memcpy(&session_input, input, sizeof session_input);
  session_input.reserved[0] = session_input.reserved[1] = 0;
}

}  // namespace

int session_tick(const frame_input* input, const audio_sink* sink, const session_hooks* hooks) {
  static const session_hooks no_hooks{};
  const session_hooks* h = hooks != nullptr ? hooks : &no_hooks;

  // A null input keeps the previous latched record.
  if (input != nullptr) latch(input);
  glue_reset_bus_cycles();
  // Only players 1 and 2 reach the ports; the six-button flag is set before that port's pad word.
  for (u32 port = 0; port < 2; ++port) {
    machine_set_pad_six_button(port, session_input.six_button[port]);
    machine_set_pad(port, session_input.pad[port]);
  }
  if (h->begin != nullptr) h->begin(h->context);
  glue_clear_spin_trackers();

  machine_run_frame(h->line_sink, h->line_user, h->line_ops);

  u64 fm_count = 0;
  u64 psg_count = 0;
  // A sink missing either buffer is ignored as a whole, and sound renders into the tick's own
  // buffers instead.
  if (sink != nullptr && sink->fm_buffer != nullptr && sink->psg_buffer != nullptr) {
    audio_render_frame(SESSION_AUDIO_SPAN, sink->fm_buffer, sink->fm_capacity, &fm_count, sink->psg_buffer,
                       sink->psg_capacity, &psg_count);
    if (sink->fm_count_out != nullptr) *sink->fm_count_out = fm_count;
    if (sink->psg_count_out != nullptr) *sink->psg_count_out = psg_count;
    drain_fm = sink->fm_buffer;
    drain_fm_count = fm_count;
    drain_psg = sink->psg_buffer;
    drain_psg_count = psg_count;
  } else {
    audio_render_frame(SESSION_AUDIO_SPAN, own_fm, SESSION_FM_FRAMES, &fm_count, own_psg, SESSION_PSG_SAMPLES,
                       &psg_count);
    drain_fm = nullptr;
    drain_psg = nullptr;
    // Zero counts make the drain hook write nothing for this frame.
    drain_fm_count = drain_psg_count = 0;
  }

  // Returning here skips closing the frame and leaves the tick count unchanged.
  if (h->post != nullptr && h->post(h->context) == 0) return 0;

  glue_end_frame();
  glue_end_frame_stats();
  session_ticks += 1;
  return 1;
}

frame_input* session_latched_input() { return &session_input; }

void session_set_latched_input(const frame_input* input) {
  if (input != nullptr) latch(input);
}

u32 session_tick_count() { return session_ticks; }
void session_set_tick_count(u32 n) { session_ticks = n; }

void session_set_video_begin(void (*video_begin_frame)()) { video_begin = video_begin_frame; }

void session_begin_frame(void*) {
  if (video_begin != nullptr) video_begin();
}

void session_begin_frame_extra(void*) {
  if (video_begin != nullptr) video_begin();
}

int session_post_drain_audio(void*) {
  if (!predrc_read) predrc_open();
  if (predrc_fm != nullptr && drain_fm != nullptr && drain_fm_count != 0)
    std::fwrite(drain_fm, sizeof(i16), size_t(drain_fm_count * 2), predrc_fm);
  if (predrc_psg != nullptr && drain_psg != nullptr && drain_psg_count != 0)
    std::fwrite(drain_psg, sizeof(i16), size_t(drain_psg_count), predrc_psg);
  return 1;
}

// A post hook that always lets the tick close the frame.
int session_post_continue(void*) { return 1; }
