// The call sequences of translated code: static and computed calls with
// their stack check and unwind handling, and the call with continuation of
// stub heads.
#include "core/m68k_shape.h"

#include <cstdio>
#include <cstdlib>

namespace m68k_shape {

void stack_mismatch(const char* text, u32 pre, u32 slot, u32 post) {
  // Looked up at each mismatch: present with any value, even empty.
  if (std::getenv("GENESIS_STRICT_JSR_STACK") == nullptr) return;
  std::fprintf(stderr, text, pre, slot, post);
  std::exit(3);
}

// The part of a call after the callee: the stack check, a pending unwind,
// the pop of the return address and the call's own cycles.
static bool after_call(u32 pre, u32 slot, const char* text, u32 cycles) {
  u32 post = A[7];
  if (*unwind_ptr == 0 && post != slot && post != slot + 4) stack_mismatch(text, pre, slot, post);
  if (*unwind_ptr != 0) {
    *unwind_ptr -= 1;
    insn(cycles);
    return true;
  }
  // The callee's RTS leaves the return address in place; one that popped
  // it itself (an interpreted routine) leaves A7 at slot + 4.
  if (post != slot + 4) A[7] = post + 4;
  insn(cycles);
  return false;
}

bool call_static(translated_fn target, u32 return_address, const char* text, u32 cycles) {
  u32 pre = A[7];
  glue_push32(return_address);
  u32 slot = A[7];
  i32 saved = stack_drop;
  stack_drop = 0;
  call_direct(target);
  stack_drop = saved;
  return after_call(pre, slot, text, cycles);
}

bool call_computed(u32 target, u32 return_address, const char* text, u32 cycles) {
  u32 pre = A[7];
  glue_push32(return_address);
  u32 slot = A[7];
  i32 saved = stack_drop;
  stack_drop = 0;
  call_by_address(target);
  stack_drop = saved;
  return after_call(pre, slot, text, cycles);
}

void call_with_continuation(translated_fn head, u32 continuation) {
  glue_push32(continuation);
  i32 saved = stack_drop;
  stack_drop = 0;
  call_direct(head);
  // The BSR is booked before the drop is restored, its tick test after.
  glue_book(18);
  stack_drop = saved;
  glue_tick_test(18);
  // The head pushed the continuation again on top of the frame it built.
  if (glue_read32(A[7]) == continuation) {
    A[7] += 4;
    *unwind_ptr = 0;
    call_by_address(continuation);
  }
  *unwind_ptr = 0;
}

}  // namespace m68k_shape
