#include "platform/coro.h"

#include <boost/context/detail/fcontext.hpp>
#include <cstdlib>
#include <cstring>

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

namespace bcd = boost::context::detail;

namespace {

coro* running = nullptr;

inline void asan_start(void** fake_save, const void* bottom, size_t size) {
#ifdef CORO_ASAN
  __sanitizer_start_switch_fiber(fake_save, bottom, size);
#else
  (void)fake_save;
  (void)bottom;
  (void)size;
#endif
}

inline void asan_finish(void* fake, const void** bottom_old, size_t* size_old) {
#ifdef CORO_ASAN
  __sanitizer_finish_switch_fiber(fake, bottom_old, size_old);
#else
  (void)fake;
  (void)bottom_old;
  (void)size_old;
#endif
}

void coro_main(bcd::transfer_t t) {
  coro* co = static_cast<coro*>(t.data);
  co->caller = t.fctx;
  asan_finish(nullptr, &co->caller_stack_bottom, &co->caller_stack_size);
  co->entry(co);
  // The fiber layer's entries never return; a coroutine that does has nowhere to go.
  std::abort();
}

}  // namespace

int coro_init(coro* co, const coro_desc* desc) {
  if (!co || !desc || !desc->entry) return CORO_INVALID_POINTER;
  if (desc->stack_size == 0 || desc->stack_size > desc->coroutine_size ||
      desc->coroutine_size - desc->stack_size < sizeof(coro))
    return CORO_GENERIC_ERROR;
  std::memset(co, 0, sizeof *co);
  co->magic = CORO_MAGIC;
  co->entry = desc->entry;
  co->user_data = desc->user_data;
  co->stack_size = desc->stack_size;
  co->stack_base = reinterpret_cast<u8*>(co) + desc->coroutine_size - desc->stack_size;
  u8* top = co->stack_base + co->stack_size;
  co->context.sp = bcd::make_fcontext(top, co->stack_size, coro_main);
  co->context.dealloc_stack = co->stack_base;
  co->context.stack_limit = co->stack_base;
  if (!co->context.sp) return CORO_GENERIC_ERROR;
  co->state = CORO_SUSPENDED;
  return CORO_SUCCESS;
}

int coro_resume(coro* co) {
  if (!co) return CORO_INVALID_POINTER;
  if (co->magic != CORO_MAGIC) return CORO_INVALID_COROUTINE;
  if (co->state != CORO_SUSPENDED) return CORO_NOT_SUSPENDED;
  coro* prev = running;
  if (prev) prev->state = CORO_NORMAL;
  co->prev = prev;
  co->state = CORO_RUNNING;
  running = co;
  asan_start(&co->caller_asan_fake_stack, co->stack_base, co->stack_size);
  bcd::transfer_t t = bcd::jump_fcontext(co->context.sp, co);
  asan_finish(co->caller_asan_fake_stack, nullptr, nullptr);
  // Back here only when the coroutine yielded: keep where it stopped.
  co->context.sp = t.fctx;
  running = prev;
  if (prev) prev->state = CORO_RUNNING;
  return CORO_SUCCESS;
}

int coro_yield(coro* co) {
  if (!co) return CORO_INVALID_POINTER;
  if (co->magic != CORO_MAGIC) return CORO_INVALID_COROUTINE;
  if (co->state != CORO_RUNNING) return CORO_NOT_RUNNING;
  u8 marker = 0;
  u8* here = &marker;
  if (here < co->stack_base || here >= co->stack_base + co->stack_size) return CORO_STACK_OVERFLOW;
  co->state = CORO_SUSPENDED;
  asan_start(&co->asan_fake_stack, co->caller_stack_bottom, co->caller_stack_size);
  bcd::transfer_t t = bcd::jump_fcontext(co->caller, nullptr);
  // Resumed (possibly from a restored snapshot): the resumer is whoever jumped here now.
  asan_finish(co->asan_fake_stack, &co->caller_stack_bottom, &co->caller_stack_size);
  co->caller = t.fctx;
  return CORO_SUCCESS;
}

coro* coro_running() { return running; }

const char* coro_result_description(int result) {
  switch (result) {
    case CORO_SUCCESS: return "No error";
    case CORO_GENERIC_ERROR: return "Generic error";
    case CORO_INVALID_POINTER: return "Invalid pointer";
    case CORO_INVALID_COROUTINE: return "Invalid coroutine";
    case CORO_NOT_SUSPENDED: return "Coroutine not suspended";
    case CORO_NOT_RUNNING: return "Coroutine not running";
    case CORO_STACK_OVERFLOW: return "Stack overflow";
    case CORO_NOT_DEAD_OR_SUSPENDED: return "attempt to uninitialize a coroutine that is not dead or suspended";
    default: return "Unknown error";
  }
}
