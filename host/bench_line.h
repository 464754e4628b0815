// Benchmark and runtime measurement: process CPU time and cycle queries, the
// baselines taken before the frame loop, and the one machine-readable line
// "VORNIC_BENCHMARK {...}" printed on stdout at exit.
#pragma once
#include <cstddef>

#include "base/types.h"

// CPU cycles used by the process so far (hardware counter), 0 when the query
// fails. The counter starts at the first call.
u64 bench_process_cycles();
// Kernel plus user time of the process in seconds, 0 when the query fails.
double bench_process_cpu_seconds();

struct bench_baseline {
  u64 counter;
  double cpu_seconds;
  u64 cycles;
};

// Takes the three baselines (performance counter, CPU time, cycles).
void bench_take_baseline(bench_baseline* out, u64 counter_now);

// Everything the line reports, already measured.
struct bench_report {
  const char* game;
  u32 frames;
  double seconds;
  double cpu_seconds;
  u64 cpu_cycles;
  u64 state_fnv1a64;
  u64 audio_state_fnv1a64;
  const char* vdp_plane_impl;
  int host_wait_native;
  const char* rb_digest_impl;
  const char* workload_scope;
  u32 requested_frames;
  u32 audio_flushes;
  u64 mixed_fm_frames;
  u64 mixed_psg_frames;
  u64 audio_pushed_frames;
  u64 audio_overflow_drops;
};

// Writes the line (with its "\n") into out; returns its length, or the length
// it would have had when size is too small (as snprintf).
int bench_line_format(char* out, size_t size, const bench_report* report);

// The workload scope name of the run.
const char* bench_workload_scope(u32 measure_frames, u32 runtime_uncapped);
