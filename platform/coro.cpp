/*
 * Sets up stackful coroutines in caller-supplied memory and starts their entry. coro_init puts the
 * record at the start of the memory and the stack at its end, and builds an fcontext whose first
 * jump lands in coro_main. The first coro_resume reaches coro_main, which keeps the resumer's
 * context for later yields before calling the entry. coro_active holds the running coroutine and
 * is updated by the inline resume and yield.
 */
#include "platform/coro.h"

#include <boost/context/detail/fcontext.hpp>
#include <cstdlib>
#include <cstring>

namespace bcd = boost::context::detail;

coro* coro_active = nullptr;

namespace {

void coro_main(bcd::transfer_t t) {
  coro* co = static_cast<coro*>(t.data);
  co->caller = t.fctx;
  // Completes the sanitizer switch that coro_resume began, and records the resumer's stack bounds
  // that coro_yield hands back when it switches out.
  coro_asan_finish(nullptr, &co->caller_stack_bottom, &co->caller_stack_size);
  co->entry(co);
  // The fiber layer's entries never return; a coroutine that does has nowhere to go.
  std::abort();
}

}  // namespace

int coro_init(coro* co, const coro_desc* desc) {
  if (!co || !desc || !desc->entry) return CORO_INVALID_POINTER;
  // The record must fit in the bytes before the stack. For example, 65,536 bytes with a
  // 64,512-byte stack leave 1,024 bytes for the record.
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

coro* coro_running() { return coro_active; }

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
