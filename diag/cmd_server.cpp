// Debug server and memory-write log of this build: not available.
#include "diag/cmd_server.h"

#include <cstdio>
#include <cstring>

void cmd_server_start(i32 port) {
  std::fprintf(stderr, "[debug] debug server not available in this build (port %d not opened)\n", port);
}
void cmd_server_poll(cmd_poll_result* out) { std::memset(out, 0, sizeof *out); }
void cmd_server_stop() {}
void frame_ring_capture(u32) {}
void frame_perf_push(u32, const u32*) {}
void cmd_reply_frames_run(u32) {}
void fm_trace_frame_tick() {}

int mem_write_log_arm_cli(const u32*, const u32*, u32, u32, const char*) { return 0; }
void mem_write_log_frame_tick() {}
