#include "diag/crash_report.h"

#include <ctime>

void crash_report_print(std::FILE* out, const char* reason, const m68k_reg_file* regs, u32 last_address,
                        i32 is_write, u64 frame) {
  std::fprintf(out, "[crash_report] %s\n", reason ? reason : "(no reason given)");
  std::fprintf(out, "  frame %llu, last access %s $%06X\n", (unsigned long long)frame, is_write ? "write" : "read",
               last_address & 0xFFFFFF);
  if (!regs) return;
  for (int i = 0; i < 8; ++i) std::fprintf(out, "  D%d=%08X  A%d=%08X\n", i, regs->d[i], i, regs->a[i]);
  std::fprintf(out, "  SR=%04X  PC=$%06X  USP=%08X\n", regs->sr, regs->pc & 0xFFFFFF, regs->usp);
}

void crash_report_write(const char* reason, const m68k_reg_file* regs, u32 last_address, i32 is_write, u64 frame) {
  crash_report_print(stderr, reason, regs, last_address, is_write, frame);
  std::fflush(stderr);
  std::FILE* log = std::fopen("last_error.log", "a");
  if (!log) return;
  std::time_t now = std::time(nullptr);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
  std::fprintf(log, "==== crash report %s ====\n", stamp);
  crash_report_print(log, reason, regs, last_address, is_write, frame);
  std::fclose(log);
}

i32 crash_report_load_symbols(const char* path) {
  (void)path;
  return 0;
}
