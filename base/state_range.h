// Fields of a loaded save state or rollback snapshot that hold what no
// console can are brought into range before they reach the machine, with
// one "[state]" line for each field changed. These helpers print the line
// and return the value to keep; `what` names the field in the line.
#pragma once

#include "base/types.h"

// A byte that is only ever 0 or 1: any other value counts as set, as the
// code that reads it takes it ("%s byte $%02X is not 0 or 1; loaded as 1").
u8 state_range_flag(u8 value, const char* what);

// A field of `digits` hexadecimal digits of which only the bits in `mask`
// exist on `owner` (such as "a Z80"): the others are cleared
// ("%s $%0*X has bits %s lacks; loaded as $%0*X").
u32 state_range_bits(u32 value, u32 mask, int digits, const char* what, const char* owner);

// A signed field that is always within lo..hi: a value outside becomes the
// nearer bound ("%s %d is not %d to %d; loaded as %d").
i32 state_range_clamp(i32 value, i32 lo, i32 hi, const char* what);

// A clock remainder that is always below one `unit` (such as "a sample"):
// a remainder of a whole unit or more becomes 0
// ("%s %u is %s or more; loaded as 0").
u32 state_range_remainder(u32 value, u32 limit, const char* what, const char* unit);
