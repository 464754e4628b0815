// The local debug command server as the front end calls it. This build has
// no server: a start says so once and leaves no listener, and every poll
// reports that nothing happened.
#pragma once
#include "core/types.h"

struct cmd_poll_result {
  u32 quit;
  u32 extra_frames;
  u32 input_override;
  u8 input_pad;
  u32 input_release;
};

void cmd_server_start(i32 port);
void cmd_server_poll(cmd_poll_result* out);
void cmd_server_stop();
void frame_ring_capture(u32 frame);
void frame_perf_push(u32 frame, const u32* phase_us);
void cmd_reply_frames_run(u32 n);
void fm_trace_frame_tick();

// The memory-write log: 1 to 32 ranges, a frame limit and the log path.
int mem_write_log_arm_cli(const u32* lows, const u32* highs, u32 count, u32 frame_limit, const char* path);
void mem_write_log_frame_tick();
