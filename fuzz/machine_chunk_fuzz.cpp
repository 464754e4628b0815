// The machine chunk of a save state read into the running cartridge.
#include "fuzz/fuzz_support.h"
#include "machine/machine_save.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::machine_start();
  std::FILE* f = fuzz::input_stream(data, size);
  if (f == nullptr) return 0;
  machine_load_file(f);
  std::fclose(f);
  return 0;
}
