// Crash reports: the reason, the registers and the last bus access, written
// to standard error and appended to last_error.log in the current directory.
#pragma once

#include <cstdio>

#include "core/glue_state.h"

void crash_report_write(const char* reason, const m68k_reg_file* regs, u32 last_address, i32 is_write,
                        u64 frame);
void crash_report_print(std::FILE* stream, const char* reason, const m68k_reg_file* regs, u32 last_address,
                        i32 is_write, u64 frame);
i32 crash_report_load_symbols(const char* path);
