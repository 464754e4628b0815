// Rollback self-test: on the running machine, checks that every rollback
// section is restored by its load, that its bytes reach its own digest part
// and no other, and that reloading a clean snapshot gives back the exact
// digest. Runs between two session ticks and leaves the machine as the last
// clean reload restored it (its state from before the test when every reload
// succeeded). Prints a table on standard error.
#pragma once

#include "base/types.h"

// The byte the test flips inside a section of length `length`, or -1 when
// the section has none (exec holds host addresses; short fm and evq sections).
i64 rb_selftest_flip_offset(u32 section, u64 length);

// The number of failed sections (0 = pass); 1 when no snapshot could be made.
int rb_selftest();
