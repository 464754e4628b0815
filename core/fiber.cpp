// Fiber layer over our coroutine kit. A created fiber is one mapping: the
// header (the kit's coroutine record and its storage), a no-access guard,
// then the stack, which grows down from the top of the mapping towards the
// guard.
#include "core/fiber.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/coro.h"

#if __has_include(<valgrind/valgrind.h>) && __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#include <valgrind/valgrind.h>
// Defined only when both Valgrind headers exist. It turns on the stack registration in
// fiber_create and fiber_destroy and the dead-stack requests around snapshot copies.
#define FIBER_VALGRIND 1
#endif

// GCC announces AddressSanitizer with __SANITIZE_ADDRESS__, clang through
// __has_feature (the fuzz build is made with clang).
#if defined(__SANITIZE_ADDRESS__)
#define FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FIBER_ASAN 1
#endif
#endif
#ifdef FIBER_ASAN
#include <sanitizer/asan_interface.h>
#endif

// One record per fiber. The converted thread's record has is_thread set and, because calloc zeroes
// it, no mapping and no coroutine. A created fiber owns the mapping described above. magic is
// checked by valid() and fiber_switch and is zeroed before the record is freed.
struct fiber {
  u32 magic;
  u32 is_thread;
  // Points at region_base itself: the coroutine record lives in the mapping's header, not in a
  // separate allocation.
  coro* co;
  fiber_entry_fn entry;
  void* arg;
  u8* region_base;
  size_t region_size;
  size_t header_size;
  size_t page_size;
  size_t guard_size;
  // stack_low is the first byte above the guard, and stack_top is one past the end of the mapping.
  // Snapshots, the ASan unpoisoning and fiber_stack_bounds all work on [stack_low, stack_top).
  u8* stack_low;
  u8* stack_top;
  unsigned valgrind_id;
};

namespace {

// Bytes reserved for the kit's coroutine record. fiber_create rounds this up to whole pages to
// form the header, for example to 4096 on 4 KiB pages.
constexpr size_t CORO_RECORD_SIZE = 704;
// The guard is the larger of this and one page, rounded to pages. With 4 KiB or 16 KiB pages it is
// 65536 bytes.
constexpr size_t MIN_GUARD = 64 * 1024;
constexpr size_t MIN_STACK = 32 * 1024;

// Plain file-scope pointers. There is one thread record at a time, and current is what
// fiber_current reports.
fiber* thread_record = nullptr;
fiber* current = nullptr;

// Rounds up to a multiple of `to`. For example, (704 + 4095) / 4096 * 4096 = 4096. A v of 0 stays
// 0.
size_t round_up(size_t v, size_t to) { return (v + to - 1) / to * to; }

// Falls back to 4096 when sysconf fails or reports a non-positive size.
size_t page_size() {
  long p = sysconf(_SC_PAGESIZE);
  return p > 0 ? static_cast<size_t>(p) : 4096;
}

// True when user-mode hardware shadow stacks are enforced for this process.
bool shadow_stack_enforced() {
  constexpr int ARCH_SHSTK_STATUS = 0x5005;
  unsigned long features = 0;
  // Bit 0 of the returned features is taken as "enabled". When the call itself fails, the answer
  // comes from the x86_Thread_features line instead. A missing file or a missing line both count
  // as not enforced.
  if (syscall(SYS_arch_prctl, ARCH_SHSTK_STATUS, &features) == 0) return (features & 1) != 0;
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return false;
  char line[256];
  bool on = false;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "x86_Thread_features:", 20) == 0) {
      on = std::strstr(line + 20, "shstk") != nullptr;
      break;
    }
  }
  std::fclose(f);
  return on;
}

// Accepts only created fibers whose coroutine was initialised. It rejects null, the thread record,
// and any record with a wrong magic.
bool valid(const fiber* f) { return f && f->magic == FIBER_MAGIC && !f->is_thread && f->co; }

// The coroutine's entry, running on the fiber's stack. It finds its fiber through the user_data
// that fiber_init_coroutine stored. The entry must never return; if it does, the process aborts.
void fiber_trampoline(coro* co) {
  fiber* f = static_cast<fiber*>(co->user_data);
  f->entry(f->arg);
  fiber_fatal("fiber entry returned (it is contracted to loop forever)");
}

// Builds the kit's coroutine in place at the start of the mapping, with the whole mapping as its
// size. The stack it describes runs from the header's end to the top, so it includes the guard.
// Both fiber_create and fiber_reset go through here.
int fiber_init_coroutine(fiber* f) {
  coro* co = reinterpret_cast<coro*>(f->region_base);
  u8* header_end = f->region_base + f->header_size;
  coro_desc desc{};
  desc.entry = fiber_trampoline;
  desc.user_data = f;
  desc.coroutine_size = f->region_size;
  // Guard plus stack. For example, 65536 + 32768 = 98304 on 4 KiB pages with the minimum stack.
  desc.stack_size = static_cast<size_t>(f->stack_top - header_end);
  if (coro_init(co, &desc) != CORO_SUCCESS) return -1;
  // Returns -1 when the kit placed its stack anywhere but right after the header. The overrides
  // below rely on that layout. stack_limit is moved up to stack_low, so the guard pages do not
  // count as usable stack.
  if (co->stack_base != header_end) return -1;
  co->context.dealloc_stack = header_end;
  co->context.stack_limit = f->stack_low;
  f->co = co;
  return 0;
}

// Prints the kit's description of the result code and aborts with it; it never returns.
void kit_failure(int result) {
  std::fprintf(stderr, "[fiber] minicoro: %s\n", coro_result_description(result));
  fiber_fatal(coro_result_description(result));
}

// Aborts instead of failing softly. Resetting, destroying or copying the fiber that is running
// would act on the stack and context now in use.
void require_not_current(fiber* f, const char* what) {
  if (f == current) {
    char text[128];
    std::snprintf(text, sizeof text, "%s on the currently running fiber", what);
    fiber_fatal(text);
  }
}

// Stack bytes are copied without the sanitizer's checks: the live frames of
// a suspended fiber carry redzones that a plain copy would report.
#ifdef FIBER_ASAN
__attribute__((no_sanitize_address))
#endif
void raw_copy(u8* dst, const u8* src, size_t n) {
  // The volatile accesses keep each byte a separate load and store, so the loop is not turned into
  // a library copy that would carry the sanitizer's checks again.
  volatile u8* d = dst;
  const volatile u8* s = src;
  for (size_t i = 0; i < n; ++i) d[i] = s[i];
}

// A snapshot also covers up to 256 bytes below the suspended stack pointer,
// which Valgrind's memcheck holds as unaddressable (dead stack). Around the
// copy that range is declared readable and writable and afterwards declared
// undefined again: its bytes mean nothing, and declaring it unaddressable
// instead could flag the red zone that the resumed code may use. Outside
// Valgrind the requests cost a few instructions and do nothing.
void dead_stack_open(u8* low, u8* sp) {
#ifdef FIBER_VALGRIND
  // The range is empty when the snapshot starts at sp, which is the case when sp sits at
  // stack_low.
  if (sp > low) (void)VALGRIND_MAKE_MEM_DEFINED(low, static_cast<size_t>(sp - low));
#else
  (void)low;
  (void)sp;
#endif
}

void dead_stack_close(u8* low, u8* sp) {
#ifdef FIBER_VALGRIND
  if (sp > low) (void)VALGRIND_MAKE_MEM_UNDEFINED(low, static_cast<size_t>(sp - low));
#else
  (void)low;
  (void)sp;
#endif
}

}  // namespace

// Flushes stderr so the message is written before abort ends the process.
void fiber_fatal(const char* text) {
  std::fprintf(stderr, "[fiber] FATAL: %s\n", text);
  std::fflush(stderr);
  std::abort();
}

// Aborts when shadow stacks are enforced. The first call allocates the thread record and makes it
// current. Later calls return the same record and leave current untouched. It returns null only
// when the allocation fails.
fiber* fiber_convert_thread() {
  if (shadow_stack_enforced()) {
    fiber_fatal(
        "user-mode hardware shadow stacks (CET) are enabled for this process; the game fiber's context switch is "
        "incompatible with them. Build the program without shadow-stack compatibility and do not force "
        "hardware-enforced stack protection for it.");
  }
  if (!thread_record) {
    fiber* t = static_cast<fiber*>(std::calloc(1, sizeof(fiber)));
    if (!t) return nullptr;
    t->magic = FIBER_MAGIC;
    t->is_thread = 1;
    thread_record = t;
    current = t;
  }
  return thread_record;
}

// The stack size is the largest of stack_size, min_stack_size and MIN_STACK, rounded to pages. For
// example, with 4 KiB pages, 10000 and 0 give 32768, so the region is 4096 + 65536 + 32768 =
// 102400 bytes. Returns null on a null entry or any failure, leaving nothing allocated.
fiber* fiber_create(size_t stack_size, size_t min_stack_size, fiber_entry_fn entry, void* arg) {
  if (!entry) return nullptr;
  size_t page = page_size();
  size_t header = round_up(CORO_RECORD_SIZE, page);
  size_t guard = round_up(page > MIN_GUARD ? page : MIN_GUARD, page);
  size_t stack = stack_size > min_stack_size ? stack_size : min_stack_size;
  if (stack < MIN_STACK) stack = MIN_STACK;
  stack = round_up(stack, page);

  fiber* f = static_cast<fiber*>(std::calloc(1, sizeof(fiber)));
  if (!f) return nullptr;
  f->magic = FIBER_MAGIC;
  f->entry = entry;
  f->arg = arg;
  f->page_size = page;
  f->guard_size = guard;
  f->header_size = header;
  f->region_size = header + guard + stack;

  // MAP_NORESERVE leaves the stack's pages to be supplied on first touch instead of being reserved
  // up front.
  void* base =
      mmap(nullptr, f->region_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) {
    std::free(f);
    return nullptr;
  }
  f->region_base = static_cast<u8*>(base);
  // Makes the guard no-access, so running past stack_low faults instead of overwriting the
  // coroutine record in the header.
  if (mprotect(f->region_base + header, guard, PROT_NONE) != 0) {
    munmap(base, f->region_size);
    std::free(f);
    return nullptr;
  }
  f->stack_low = f->region_base + header + guard;
  f->stack_top = f->region_base + f->region_size;
  if (fiber_init_coroutine(f) != 0) {
    munmap(base, f->region_size);
    std::free(f);
    return nullptr;
  }
#ifdef FIBER_VALGRIND
  // Tells Valgrind this range is a stack, so a stack-pointer jump into it is treated as a switch.
  f->valgrind_id = VALGRIND_STACK_REGISTER(f->stack_low, f->stack_top);
#endif
  return f;
}

fiber* fiber_current() { return current; }

void fiber_switch(fiber* target) {
  // A null target or a switch to the running fiber does nothing.
  if (!target || target == current) return;
  if (!current || target->magic != FIBER_MAGIC)
    fiber_fatal("fiber_switch with an unconverted thread or invalid target");
  // From the thread to a suspended fiber. current is set before the resume, so the fiber sees
  // itself as current. It is set back to the thread when the fiber yields. On any failure current
  // is reset to the thread before aborting.
  if (current->is_thread && !target->is_thread) {
    if (!target->co || target->co->state != CORO_SUSPENDED) {
      current = thread_record;
      kit_failure(CORO_NOT_SUSPENDED);
    }
    current = target;
    int r = coro_resume(target->co);
    current = thread_record;
    if (r != CORO_SUCCESS) kit_failure(r);
    return;
  }
  // From a fiber to the thread. coro_yield returns only when the thread switches back to this
  // fiber, and by then the thread has already set current.
  if (!current->is_thread && target->is_thread) {
    coro* co = current->co;
    if (!co || co->magic != CORO_MAGIC) kit_failure(CORO_INVALID_COROUTINE);
    int r = coro_yield(co);
    if (r != CORO_SUCCESS) kit_failure(r);
    return;
  }
  // Fiber-to-fiber and thread-to-thread switches abort.
  fiber_fatal("unsupported switch (only thread <-> created fiber)");
}

// Returns -1 for an invalid fiber, a null entry, or a fiber that is neither suspended nor dead. It
// aborts when f is current or re-initialisation fails. The old frames are abandoned in place;
// nothing on them is unwound.
int fiber_reset(fiber* f, fiber_entry_fn entry, void* arg) {
  if (!valid(f)) return -1;
  require_not_current(f, "fiber_reset");
  if (!entry) return -1;
  if (f->co->state != CORO_SUSPENDED && f->co->state != CORO_DEAD) {
    std::fprintf(stderr, "[fiber] minicoro: %s\n", coro_result_description(CORO_NOT_DEAD_OR_SUSPENDED));
    return -1;
  }
  f->co->state = CORO_DEAD;
  f->entry = entry;
  f->arg = arg;
  if (fiber_init_coroutine(f) != 0) fiber_fatal("fiber_reset could not re-initialise the coroutine in place");
#ifdef FIBER_ASAN
  // The abandoned frames leave their redzones behind; the new run starts clean.
  __asan_unpoison_memory_region(f->stack_low, static_cast<size_t>(f->stack_top - f->stack_low));
#endif
  return 0;
}

// An invalid fiber is ignored, and the thread record is left to fiber_release_thread. A fiber in
// any other state is reported but still unmapped.
void fiber_destroy(fiber* f) {
  if (!valid(f)) return;
  require_not_current(f, "fiber_destroy");
  if (f->co->state != CORO_SUSPENDED && f->co->state != CORO_DEAD) {
    std::fprintf(stderr, "[fiber] minicoro: %s\n", coro_result_description(CORO_NOT_DEAD_OR_SUSPENDED));
  } else {
    f->co->state = CORO_DEAD;
  }
#ifdef FIBER_VALGRIND
  VALGRIND_STACK_DEREGISTER(f->valgrind_id);
#endif
#ifdef FIBER_ASAN
  // Clears the sanitizer's leftover marks over the stack before the range is unmapped.
  __asan_unpoison_memory_region(f->stack_low, static_cast<size_t>(f->stack_top - f->stack_low));
#endif
  munmap(f->region_base, f->region_size);
  f->magic = 0;
  std::free(f);
}

// Acts only while the thread itself is current. With a fiber running, or before any conversion, it
// does nothing.
void fiber_release_thread() {
  if (thread_record && thread_record == current) {
    thread_record->magic = 0;
    std::free(thread_record);
    thread_record = nullptr;
    current = nullptr;
  }
}

// Either output pointer may be null. Unlike valid(), this does not require an initialised
// coroutine.
int fiber_stack_bounds(fiber* f, u8** stack_low, u8** stack_top) {
  if (!f || f->magic != FIBER_MAGIC || f->is_thread) return -1;
  if (stack_low) *stack_low = f->stack_low;
  if (stack_top) *stack_top = f->stack_top;
  return 0;
}

namespace {

// Starts 256 bytes below sp, clamped at stack_low. For example, sp = stack_low + 100 gives
// stack_low.
u8* snapshot_start(const fiber* f, u8* sp) { return sp >= f->stack_low + 256 ? sp - 256 : f->stack_low; }

// Fails unless the fiber is suspended with a saved sp inside [stack_low, stack_top].
bool snapshot_sp(const fiber* f, u8** sp_out) {
  if (f->co->state != CORO_SUSPENDED) return false;
  u8* sp = static_cast<u8*>(f->co->context.sp);
  if (sp < f->stack_low || sp > f->stack_top) return false;
  *sp_out = sp;
  return true;
}

// Both use memcpy, so the values may sit unaligned and are kept in native byte order.
void put64(u8* p, u64 v) { std::memcpy(p, &v, 8); }
u64 get64(const u8* p) {
  u64 v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

// The capacity fiber_snapshot_save needs, or 0 when no snapshot can be taken. For example, sp =
// stack_top - 1000 gives a start of stack_top - 1256, so the bound is 1256 + 320 = 1576.
size_t fiber_snapshot_bound(fiber* f) {
  if (!valid(f)) return 0;
  require_not_current(f, "fiber_snapshot_bound");
  u8* sp;
  if (!snapshot_sp(f, &sp)) return 0;
  return static_cast<size_t>(f->stack_top - snapshot_start(f, sp)) + FIBER_SNAPSHOT_HEADER;
}

// Writes the image in this layout: magic at 0, version at 4, stack_low at 8, stack_top at 16,
// start at 24, length at 32, context size at 40, the context at 48, then the stack bytes from
// start up to the top. Returns the bytes written, or 0.
size_t fiber_snapshot_save(fiber* f, u8* buffer, size_t capacity) {
  if (!valid(f)) return 0;
  require_not_current(f, "fiber_snapshot_save");
  if (!buffer) return 0;
  u8* sp;
  if (!snapshot_sp(f, &sp)) return 0;
  u8* start = snapshot_start(f, sp);
  size_t length = static_cast<size_t>(f->stack_top - start);
  if (capacity < length + FIBER_SNAPSHOT_HEADER) return 0;
  u32 magic = FIBER_SNAPSHOT_MAGIC, version = 1;
  std::memcpy(buffer + 0, &magic, 4);
  std::memcpy(buffer + 4, &version, 4);
  // The bounds are recorded because load puts the frames back at the same addresses, and only into
  // a fiber with equal bounds.
  put64(buffer + 8, reinterpret_cast<u64>(f->stack_low));
  put64(buffer + 16, reinterpret_cast<u64>(f->stack_top));
  put64(buffer + 24, reinterpret_cast<u64>(start));
  put64(buffer + 32, length);
  put64(buffer + 40, FIBER_CONTEXT_SIZE);
  std::memcpy(buffer + 48, &f->co->context, FIBER_CONTEXT_SIZE);
  dead_stack_open(start, sp);
  raw_copy(buffer + FIBER_SNAPSHOT_HEADER, start, length);
  dead_stack_close(start, sp);
  return length + FIBER_SNAPSHOT_HEADER;
}

// Returns -1 for an invalid or not-suspended fiber, -2 for a bad header or length, -3 for other
// stack bounds, and -4 for an inconsistent start or sp. The stack bytes go back first, then the
// context.
int fiber_snapshot_load(fiber* f, const u8* buffer, size_t length) {
  if (!valid(f) || !buffer) return -1;
  require_not_current(f, "fiber_snapshot_load");
  if (f->co->state != CORO_SUSPENDED) return -1;
  if (length < FIBER_SNAPSHOT_HEADER) return -2;
  u32 magic, version;
  std::memcpy(&magic, buffer, 4);
  std::memcpy(&version, buffer + 4, 4);
  u64 saved_length = get64(buffer + 32);
  if (magic != FIBER_SNAPSHOT_MAGIC || version != 1 || get64(buffer + 40) != FIBER_CONTEXT_SIZE ||
      saved_length != length - FIBER_SNAPSHOT_HEADER)
    return -2;
  u64 low = reinterpret_cast<u64>(f->stack_low), top = reinterpret_cast<u64>(f->stack_top);
  if (get64(buffer + 8) != low || get64(buffer + 16) != top) return -3;
  u64 start = get64(buffer + 24);
  coro_context ctx;
  std::memcpy(&ctx, buffer + 48, FIBER_CONTEXT_SIZE);
  u64 sp = reinterpret_cast<u64>(ctx.sp);
  // The image must end exactly at stack_top, begin inside the stack, and contain the saved sp.
  if (start < low || start > top || start + saved_length != top || sp < start || sp > top) return -4;
  u8* dst = reinterpret_cast<u8*>(start);
#ifdef FIBER_ASAN
  // Unpoisons the whole stack, since the restored frames' redzones need not match the marks
  // currently recorded.
  __asan_unpoison_memory_region(f->stack_low, static_cast<size_t>(f->stack_top - f->stack_low));
#endif
  u8* saved_sp = reinterpret_cast<u8*>(sp);
  dead_stack_open(dst, saved_sp);
  raw_copy(dst, buffer + FIBER_SNAPSHOT_HEADER, saved_length);
  dead_stack_close(dst, saved_sp);
  f->co->context = ctx;
  f->co->state = CORO_SUSPENDED;
  f->co->prev = nullptr;
  return 0;
}
