// settings.ini read from the defaults.
#include "fuzz/fuzz_support.h"
#include "host/settings.h"

// Each run resets to the defaults before it loads this input's bytes as the settings file, at the
// path fuzz::input_path gives.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  settings_defaults();
  settings_load(fuzz::input_path(data, size));
  widescreen_settings_mode();
  return 0;
}
