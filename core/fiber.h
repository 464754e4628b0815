// Fiber layer: the converted main thread (the scheduler fiber) and created
// fibers with their own guarded stacks, switched only thread <-> fiber. A
// suspended fiber can be re-initialised in place or copied into a byte
// image and put back.
#pragma once

#include "base/types.h"

struct fiber;
using fiber_entry_fn = void (*)(void* arg);

constexpr u32 FIBER_MAGIC = 0x46494252;           // "RBIF" in memory
constexpr u32 FIBER_SNAPSHOT_MAGIC = 0x46534E50;  // "PNSF" in memory
constexpr size_t FIBER_CONTEXT_SIZE = 272;
constexpr size_t FIBER_SNAPSHOT_HEADER = 48 + FIBER_CONTEXT_SIZE;  // 320

fiber* fiber_convert_thread();
fiber* fiber_create(size_t stack_size, size_t min_stack_size, fiber_entry_fn entry, void* arg);
fiber* fiber_current();
void fiber_switch(fiber* target);
int fiber_reset(fiber* f, fiber_entry_fn entry, void* arg);
void fiber_destroy(fiber* f);
void fiber_release_thread();
int fiber_stack_bounds(fiber* f, u8** stack_low, u8** stack_top);
size_t fiber_snapshot_bound(fiber* f);
size_t fiber_snapshot_save(fiber* f, u8* buffer, size_t capacity);
int fiber_snapshot_load(fiber* f, const u8* buffer, size_t length);
[[noreturn]] void fiber_fatal(const char* text);
