// One console frame as the rest of the program sees it: latch the frame's
// controller input into the ports, run the machine's frame loop with the
// caller's line output, render the frame's sound into the caller's buffers,
// let the caller stop the tick through a post hook, and close the frame in
// the execution core. Also the hook functions the front end builds its two
// hook records from.
#pragma once

#include "base/types.h"
#include "machine/machine.h"
#include "machine/pad.h"
#include "sound/fm.h"

// The input record of one emulated frame, 20 bytes. Only the pad words and
// six-button flags of players 1 and 2 reach the controller ports; the record
// is copied and hashed whole, so the two padding bytes are always zero.
struct frame_input {
  pad_word pad[2];        // players 1 and 2
  pad_word extra_pad[4];  // players 3 to 6
  u8 six_button[2];       // 1 when that player's pad is a six-button pad
  u8 reserved[2];         // zero
  u32 connected;          // bit n: player n + 1 connected or scripted
};
static_assert(sizeof(frame_input) == 20);
static_assert(offsetof(frame_input, extra_pad) == 4);
static_assert(offsetof(frame_input, six_button) == 12);
static_assert(offsetof(frame_input, connected) == 16);

// Where one tick's sound goes.
struct audio_sink {
  fm_frame* fm_buffer;  // stereo frames (i16 left, i16 right)
  u64 fm_capacity;      // in stereo frames (the front end passes 4,096)
  u64* fm_count_out;    // FM frames written, or null
  i16* psg_buffer;      // mono samples
  u64 psg_capacity;     // in samples (the front end passes 16,384)
  u64* psg_count_out;   // PSG samples written, or null
};

// The hooks of one tick; every field is optional and a null record means
// all of them null.
struct session_hooks {
  void (*begin)(void* context);
  machine_line_sink_fn line_sink;  // null runs the frame without a picture
  void* line_user;
  int (*post)(void* context);  // 0 stops the tick before the frame is closed
  void* context;
  const line_renderer_ops* line_ops;
};

constexpr u32 SESSION_AUDIO_SPAN = 895780;  // master clocks of sound per frame (0xDAB24)
constexpr u64 SESSION_FM_FRAMES = 4096;
constexpr u64 SESSION_PSG_SAMPLES = 16384;

// 1 when the frame ran and was closed, 0 when `post` returned 0.
int session_tick(const frame_input* input, const audio_sink* sink, const session_hooks* hooks);

frame_input* session_latched_input();
void session_set_latched_input(const frame_input* input);
u32 session_tick_count();
void session_set_tick_count(u32 n);

// Hook functions. The begin hooks settle the frame's output width and the
// VDP's display switches through the video layer's frame-begin function,
// which the front end registers with session_set_video_begin (until then
// they do nothing).
void session_begin_frame(void* context);
void session_begin_frame_extra(void* context);
int session_post_drain_audio(void* context);
int session_post_continue(void* context);
void session_set_video_begin(void (*video_begin_frame)());
