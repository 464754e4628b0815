// Crash reports: the reason, the frame, the last bus access, the 68000
// registers, a scan of the 68000 stack for return addresses and the recent
// execution trail, written to standard error and appended to last_error.log
// in the current directory. Addresses are named from the symbol file
// annotations_from_disasm.csv that the front end loads at start-up.
#pragma once

#include <cstddef>
#include <cstdio>

#include "core/m68k_regs.h"

struct crash_symbol {
  u32 address;
  char* name;  // owned
};

// Writes the report to standard error, then appends it to last_error.log under
// a header with the local time. Does not end the process: the callers do.
void crash_report_write(const char* reason, const m68k_reg_file* regs, u32 last_address, i32 is_write, u64 frame);
// Writes the report body to a stream.
void crash_report_print(std::FILE* stream, const char* reason, const m68k_reg_file* regs, u32 last_address,
                        i32 is_write, u64 frame);
// Loads a symbol file (replacing the table) and returns the number of
// symbols; 0 when the path is null or the file cannot be opened (the earlier
// table then stays).
i32 crash_report_load_symbols(const char* path);
// The symbol at the address or at most 256 bytes below it; null when none.
const char* crash_report_symbol_at(u32 address);
// "$%06X", with " name" or " name+distance" (up to 512 bytes above the
// symbol); returns the characters written (at most size - 1). A name too
// long for the buffer is cut and marked "..." so that the distance stays.
int crash_report_format_addr(char* buffer, size_t size, u32 address);
// Copies the newest trail addresses, oldest first; returns how many.
u32 crash_report_trail(u32* out, u32 capacity, u32* total);
// qsort order of crash_symbol by unsigned address.
int crash_report_symbol_cmp(const void* a, const void* b);
// Appends one block-transition address to the execution trail. Nothing in the
// runner calls it yet; it is the writer a per-block hook of translated code
// would use.
void crash_report_trail_push(u32 address);
// Number of symbols in the table.
i32 crash_report_symbol_count();
