// The "[state]" lines of loaded fields brought into range.
#include "base/state_range.h"

#include <cstdio>

u8 state_range_flag(u8 value, const char* what) {
  // Values 0 and 1 pass through and print nothing.
  if (value <= 1) return value;
  std::fprintf(stderr, "[state] %s byte $%02X is not 0 or 1; loaded as 1\n", what, unsigned(value));
  return 1;
}

u32 state_range_bits(u32 value, u32 mask, int digits, const char* what, const char* owner) {
  // (value & ~mask) holds the bits outside the mask: with mask 0xFF, value 0x1A3 gives 0x100 and
  // is loaded as 0xA3.
  if ((value & ~mask) == 0) return value;
  std::fprintf(stderr, "[state] %s $%0*X has bits %s lacks; loaded as $%0*X\n", what, digits, unsigned(value), owner,
               digits, unsigned(value & mask));
  return value & mask;
}

i32 state_range_clamp(i32 value, i32 lo, i32 hi, const char* what) {
  if (value >= lo && value <= hi) return value;
  const i32 kept = value < lo ? lo : hi;
  std::fprintf(stderr, "[state] %s %d is not %d to %d; loaded as %d\n", what, int(value), int(lo), int(hi), int(kept));
  return kept;
}

u32 state_range_remainder(u32 value, u32 limit, const char* what, const char* unit) {
  // limit is one unit: with a limit of 7, 6 is kept and 7 becomes 0.
  if (value < limit) return value;
  std::fprintf(stderr, "[state] %s %u is %s or more; loaded as 0\n", what, unsigned(value), unit);
  return 0;
}
