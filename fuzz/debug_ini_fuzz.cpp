// debug.ini read into a cleared record.
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "host/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  debug_ini ini;
  std::memset(&ini, 0, sizeof ini);
  debug_ini_read(&ini, fuzz::input_path(data, size));
  return 0;
}
