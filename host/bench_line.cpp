// Benchmark line and process-time queries.
#include "host/bench_line.h"

#include <cstdio>
#include <cstring>

#include "platform/os.h"

u64 bench_process_cycles() { return os_process_cycles(); }

double bench_process_cpu_seconds() {
  // In 100 ns units, as the platform's process-times query reports them.
  const u64 units = os_process_cpu_ns() / 100u;
  return double(units) / 10000000.0;
}

void bench_take_baseline(bench_baseline* out, u64 counter_now) {
  // The caller supplies the counter reading. CPU time and then cycles are sampled here, right
  // after it.
  out->counter = counter_now;
  out->cpu_seconds = bench_process_cpu_seconds();
  out->cycles = bench_process_cycles();
}

const char* bench_workload_scope(u32 measure_frames, u32 runtime_uncapped) {
  // Any non-zero measure_frames selects one of the runtime scopes; zero always reports
  // uncapped-core.
  if (measure_frames != 0) return runtime_uncapped ? "uncapped-runtime" : "paced-runtime";
  return "uncapped-core";
}

int bench_line_format(char* out, size_t size, const bench_report* r) {
  // Each derived rate falls back to 0 when its divisor is zero. For example, 600 frames in 10 s
  // gives fps 60.000 and ms_per_frame 16.666667.
  const double fps = r->seconds > 0.0 ? double(r->frames) / r->seconds : 0.0;
  const double cpu_fps = r->cpu_seconds > 0.0 ? double(r->frames) / r->cpu_seconds : 0.0;
  const double cycles_per_frame = r->frames != 0 ? double(r->cpu_cycles) / double(r->frames) : 0.0;
  const double ms_per_frame = r->frames != 0 ? r->seconds * 1000.0 / double(r->frames) : 0.0;
  // The unsigned 64-bit fields are cast for %llu and %016llX. "complete" is true only when the
  // frame count equals the requested count exactly.
  return std::snprintf(
      out, size,
      "VORNIC_BENCHMARK {\"game\":\"%s\",\"frames\":%u,\"seconds\":%.9f,\"fps\":%.3f,\"ms_per_frame\":%.6f,"
      "\"cpu_seconds\":%.9f,\"cpu_fps\":%.3f,\"cpu_cycles\":%llu,\"cycles_per_frame\":%.3f,"
      "\"state_fnv1a64\":\"%016llX\",\"audio_state_fnv1a64\":\"%016llX\",\"vdp_plane_impl\":\"%s\","
      "\"host_wait_native\":%s,\"rb_digest_impl\":\"%s\",\"workload_scope\":\"%s\",\"requested_frames\":%u,"
      "\"complete\":%s,\"audio_flushes\":%u,\"mixed_fm_frames\":%llu,\"mixed_psg_frames\":%llu,"
      "\"audio_pushed_frames\":%llu,\"audio_overflow_drops\":%llu}\n",
      r->game, r->frames, r->seconds, fps, ms_per_frame, r->cpu_seconds, cpu_fps,
      static_cast<unsigned long long>(r->cpu_cycles), cycles_per_frame,
      static_cast<unsigned long long>(r->state_fnv1a64), static_cast<unsigned long long>(r->audio_state_fnv1a64),
      r->vdp_plane_impl, r->host_wait_native ? "true" : "false", r->rb_digest_impl, r->workload_scope,
      r->requested_frames, r->frames == r->requested_frames ? "true" : "false", r->audio_flushes,
      static_cast<unsigned long long>(r->mixed_fm_frames), static_cast<unsigned long long>(r->mixed_psg_frames),
      static_cast<unsigned long long>(r->audio_pushed_frames),
      static_cast<unsigned long long>(r->audio_overflow_drops));
}
