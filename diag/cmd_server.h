// The local debug command server: a TCP listener on 127.0.0.1 serving one
// client at a time with one JSON request per line and one JSON reply line
// per request. The host frame loop starts it, polls it once per host frame
// on the main thread, acts on the poll's result and stops it at shutdown.
#pragma once
#include "base/types.h"
// The per-frame diagnostics the host frame loop feeds (frame_ring_capture,
// frame_perf_push, the memory-write log and the FM trace) come with these.
#include "diag/frame_ring.h"
#include "diag/watch.h"
#include "platform/safe_file.h"

struct audio_delivery_stats;

// What one poll hands to the host frame loop.
struct cmd_poll_result {
  u32 quit;            // 1: end the frame loop before emulating this frame
  u32 extra_frames;    // extra emulated frames to run after this frame (0 none)
  u32 input_override;  // 1: switch player 1's input override on with input_pad
  u8 input_pad;        // bit 0 Up, 1 Down, 2 Left, 3 Right, 4 B, 5 C, 6 A, 7 Start
  u32 input_release;   // 1: switch the override off (applied after input_override)
};

// ---- The host frame loop's calls -----------------------------------------------

// Opens the listener on 127.0.0.1:port (0 picks a free port); on failure the
// server stays off and every poll returns an empty result.
void cmd_server_start(i32 port);
// One poll: accepts a waiting client when none is connected, receives once
// and handles every complete request line. All zero when nothing happened.
void cmd_server_poll(cmd_poll_result* out);
// Closes the sockets, flushes the evidence files and prints the shutdown lines.
void cmd_server_stop();
// Answers the pending run_frames request with n; nothing when none is pending.
void cmd_reply_frames_run(u32 n);
// The port the listener is bound to; 0 while the server is off.
u16 cmd_server_port();
// 1 when the next poll has something to do: a client waiting to be accepted
// (while none is connected) or bytes its client sent; never waits.
int cmd_server_has_input();
// 1 when no client is connected or the connected one has gone: its end of
// the connection is closed (a client that only ended its sending, and
// still reads, has not), or it was given up. Never waits; for the host
// frame loop to stop a run_frames whose client cannot hear its reply.
int cmd_server_client_gone();

// ---- Dispatch (the reply writers are in diag/cmd_reply.h) -----------------------

// Limits of the receive buffer: a request line with its line feed must fit
// in CMD_LINE_LIMIT bytes.
constexpr u32 CMD_RECV_BUFFER = 8192;
constexpr u32 CMD_LINE_LIMIT = CMD_RECV_BUFFER - 1;

// Handles one request line (without its line feed): exactly one reply, or
// for run_frames a deferred one, and the result fields of quit, run_frames
// and set_input. line[length] must be readable and NUL.
cmd_poll_result cmd_dispatch(const char* line, u32 length, u32 last_frame);

// The services the commands call, as a table so that a front end or a test
// can put its own in. The defaults are the runner's modules. The files they
// take are the client's names, already opened confined to the executable's
// directory (diag/cmd_path.h).
struct cmd_service_table {
  int (*state_save_target)(const safe_file_target* target);              // non-zero done
  int (*state_load_target)(const safe_file_target* target);              // non-zero done
  i32 (*screenshot_write_target)(const safe_file_target* target);        // non-zero done
  int (*video_debug_set_mode)(const char* mode, i32 width, i32 height);  // 1 done
  void (*video_set_widescreen_request)(int on);
  void (*audio_get_delivery_stats)(audio_delivery_stats* out);
  u32 (*audio_queued_bytes)();
  int (*audio_wav_active)();
  int (*audio_wav_start_target)(const safe_file_target* target);  // 0 ok
  void (*audio_wav_stop)();
  int (*audio_dump_delivery_rings_target)(const safe_file_target* target);  // 0 ok
  void (*chip_trace_unavailable)(const char* path);
  void (*snd_trace_unavailable)(const char* path);
  void (*snd_z80_dump_unavailable)(const char* path);
  u32 (*evidence_shutdown)();  // flushes evidence; unique dispatch misses
};
extern cmd_service_table cmd_services;

// The front end's services among them (screenshot, video_configure, ws_set),
// handed over by the front end at start-up; until then, and after a null,
// screenshot and video_configure answer as failed and ws_set changes nothing.
struct cmd_front_end {
  i32 (*screenshot_write_target)(const safe_file_target* target);        // non-zero done
  int (*video_debug_set_mode)(const char* mode, i32 width, i32 height);  // 1 done
  void (*video_set_widescreen_request)(int on);
};
void cmd_server_set_front_end(const cmd_front_end* front_end);
