// Determinism probe: while the game runs normally, every `period` ticks it
// takes a base rollback snapshot, records the inputs and digests of the next
// `depth` live ticks, then restores the base, replays those ticks with the
// recorded inputs and compares each replayed digest with the live one. It
// also times snapshot saves, loads, digests and replayed ticks, prints a
// summary at exit, and triggers the rollback self-test.
//
// Environment: GENESIS_RB_PROBE=period[:depth], GENESIS_RB_PROBE_STACKSCAN,
// GENESIS_RB_PROBE_STATICS, GENESIS_RB_SELFTEST=tick; read once, by the first
// call of rb_probe_armed or rb_probe_pre_tick.
//
// The front end calls, around each session tick: rb_probe_pre_tick() before
// it when rb_probe_armed(), rb_probe_post_tick() after a tick that completed
// when armed; rb_probe_summary() at shutdown; rb_probe_set_hooks() once at
// start-up with the hooks of replayed ticks.
#pragma once

#include "base/types.h"
#include "machine/session.h"
#include "persist/rb_digest.h"  // rb_digest_impl_name, for the benchmark line

struct rb_probe_settings {
  int period;         // 0 = probe off
  int depth;          // 1..64, below period when period > 1
  int stackscan;      // 0/1
  int statics;        // 0/1; only reported in the armed line
  int selftest_tick;  // -1 = off
};

constexpr int RB_PROBE_MAX_DEPTH = 64;
constexpr u32 RB_PROBE_MAX_SAMPLES = 8192;

// The settings the four variable texts give (null = unset).
rb_probe_settings rb_probe_parse_settings(const char* probe, const char* stackscan, const char* statics,
                                          const char* selftest);
// Replaces the settings and starts the probe over (tick count, pass,
// counters, timing series); prints the armed line when the period is above
// 0. After this the environment is not read. The replay hooks are kept.
void rb_probe_configure(const rb_probe_settings* settings);
// The settings in force (reads the environment when not yet read).
rb_probe_settings rb_probe_current_settings();

// Counters of the probe so far.
struct rb_probe_stats {
  u32 ticks;       // session ticks completed while armed
  u32 pass_state;  // 0 idle, else 1 + ticks recorded in the running pass
  u32 passes;
  u32 divergences;
  u32 asymmetric;
  u32 samples[4];  // save, load, digest, resim
};
rb_probe_stats rb_probe_get_stats();

void rb_probe_set_hooks(const session_hooks* hooks);
int rb_probe_armed();
void rb_probe_pre_tick();
void rb_probe_post_tick();
void rb_probe_summary();
