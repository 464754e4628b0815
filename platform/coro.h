// A small stackful coroutine kit over Boost.Context's fcontext switch: a
// coroutine is initialised in caller-supplied memory (the record at the start
// of that memory, the stack at its end), resumed from the thread and yielded
// back. The saved context is a fixed 272-byte record holding the saved stack
// pointer and the stack bounds, so the fiber layer can copy it into
// snapshots and put it back.
#pragma once

#include <boost/context/detail/fcontext.hpp>
#include <cstddef>

#include "base/types.h"

enum coro_state : u32 { CORO_DEAD = 0, CORO_NORMAL = 1, CORO_RUNNING = 2, CORO_SUSPENDED = 3 };

enum coro_result : int {
  CORO_SUCCESS = 0,
  CORO_GENERIC_ERROR,
  CORO_INVALID_POINTER,
  CORO_INVALID_COROUTINE,
  CORO_NOT_SUSPENDED,
  CORO_NOT_RUNNING,
  CORO_STACK_OVERFLOW,
  CORO_NOT_DEAD_OR_SUSPENDED,
};

constexpr u32 CORO_MAGIC = 0x7E3CB1A9;

// The saved context of a suspended coroutine.
struct coro_context {
  void* sp;             // saved stack pointer (the fcontext handle, which points into the stack)
  void* dealloc_stack;  // start of the memory that holds the stack (end of the header)
  void* stack_limit;    // lowest usable stack address (above the guard)
  u8 reserved[272 - 3 * sizeof(void*)];
};
static_assert(sizeof(coro_context) == 272);

struct coro;
using coro_entry_fn = void (*)(coro* co);

struct coro {
  u32 magic;
  u32 state;
  coro_context context;
  void* caller;  // the resumer's fcontext while this coroutine runs
  coro* prev;    // the coroutine that was running when this one was resumed
  void* user_data;
  coro_entry_fn entry;
  u8* stack_base;
  size_t stack_size;
  void* asan_fake_stack;         // sanitizer bookkeeping of this coroutine's side
  void* caller_asan_fake_stack;  // and of the resumer's side
  const void* caller_stack_bottom;
  size_t caller_stack_size;
};
static_assert(sizeof(coro) <= 704, "the coroutine record must fit the fiber header");

struct coro_desc {
  coro_entry_fn entry;
  void* user_data;
  size_t coroutine_size;  // whole memory: record + storage + stack
  size_t stack_size;      // bytes at the end of that memory that form the stack
};

int coro_init(coro* co, const coro_desc* desc);
coro* coro_running();

// GCC announces AddressSanitizer with __SANITIZE_ADDRESS__, clang through
// __has_feature (the fuzz build is made with clang).
#if defined(__SANITIZE_ADDRESS__)
#define CORO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORO_ASAN 1
#endif
#endif
#ifdef CORO_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

// The coroutine running now, null on the thread.
extern coro* coro_active;

inline void coro_asan_start(void** fake_save, const void* bottom, size_t size) {
#ifdef CORO_ASAN
  __sanitizer_start_switch_fiber(fake_save, bottom, size);
#else
  (void)fake_save;
  (void)bottom;
  (void)size;
#endif
}

inline void coro_asan_finish(void* fake, const void** bottom_old, size_t* size_old) {
#ifdef CORO_ASAN
  __sanitizer_finish_switch_fiber(fake, bottom_old, size_old);
#else
  (void)fake;
  (void)bottom_old;
  (void)size_old;
#endif
}

// Resume and yield are inline: the game fiber switches twice per slice, and
// the fiber layer's own tests of the target then fold into these.
inline int coro_resume(coro* co) {
  namespace bcd = boost::context::detail;
  if (!co) return CORO_INVALID_POINTER;
  if (co->magic != CORO_MAGIC) return CORO_INVALID_COROUTINE;
  if (co->state != CORO_SUSPENDED) return CORO_NOT_SUSPENDED;
  coro* prev = coro_active;
  if (prev) prev->state = CORO_NORMAL;
  co->prev = prev;
  co->state = CORO_RUNNING;
  coro_active = co;
  coro_asan_start(&co->caller_asan_fake_stack, co->stack_base, co->stack_size);
  bcd::transfer_t t = bcd::jump_fcontext(co->context.sp, co);
  coro_asan_finish(co->caller_asan_fake_stack, nullptr, nullptr);
  // Back here only when the coroutine yielded: keep where it stopped.
  co->context.sp = t.fctx;
  coro_active = prev;
  if (prev) prev->state = CORO_RUNNING;
  return CORO_SUCCESS;
}

inline int coro_yield(coro* co) {
  namespace bcd = boost::context::detail;
  if (!co) return CORO_INVALID_POINTER;
  if (co->magic != CORO_MAGIC) return CORO_INVALID_COROUTINE;
  if (co->state != CORO_RUNNING) return CORO_NOT_RUNNING;
  u8 marker = 0;
  u8* here = &marker;
  if (here < co->stack_base || here >= co->stack_base + co->stack_size) return CORO_STACK_OVERFLOW;
  co->state = CORO_SUSPENDED;
  coro_asan_start(&co->asan_fake_stack, co->caller_stack_bottom, co->caller_stack_size);
  bcd::transfer_t t = bcd::jump_fcontext(co->caller, nullptr);
  // Resumed (possibly from a restored snapshot): the resumer is whoever jumped here now.
  coro_asan_finish(co->asan_fake_stack, &co->caller_stack_bottom, &co->caller_stack_size);
  co->caller = t.fctx;
  return CORO_SUCCESS;
}
const char* coro_result_description(int result);
