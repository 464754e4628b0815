// The symbol CSV loaded into the crash report's table, then addresses named
// from it.
#include "diag/crash_report.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  crash_report_load_symbols(fuzz::input_path(data, size));
  char text[600];
  const u32 probes[] = {0, 1, 0x100, 0x1FF, 0x200, 0x7FFF, 0xFFFFFF, 0xFFFFFFFF};
  for (u32 a : probes) crash_report_format_addr(text, sizeof text, a);
  return 0;
}
