// A small stackful coroutine kit over Boost.Context's fcontext switch: a
// coroutine is initialised in caller-supplied memory (the record at the start
// of that memory, the stack at its end), resumed from the thread and yielded
// back. The saved context is a fixed 272-byte record holding the saved stack
// pointer and the stack bounds, so the fiber layer can copy it into
// snapshots and put it back.
#pragma once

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
  void* sp;              // saved stack pointer (the fcontext handle, which points into the stack)
  void* dealloc_stack;   // start of the memory that holds the stack (end of the header)
  void* stack_limit;     // lowest usable stack address (above the guard)
  u8 reserved[272 - 3 * sizeof(void*)];
};
static_assert(sizeof(coro_context) == 272);

struct coro;
using coro_entry_fn = void (*)(coro* co);

struct coro {
  u32 magic;
  u32 state;
  coro_context context;
  void* caller;       // the resumer's fcontext while this coroutine runs
  coro* prev;         // the coroutine that was running when this one was resumed
  void* user_data;
  coro_entry_fn entry;
  u8* stack_base;
  size_t stack_size;
  void* asan_fake_stack;          // sanitizer bookkeeping of this coroutine's side
  void* caller_asan_fake_stack;   // and of the resumer's side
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
int coro_resume(coro* co);
int coro_yield(coro* co);
coro* coro_running();
const char* coro_result_description(int result);
