// The PSG chunk of a save state read into the running cartridge, then a
// little sound run from whatever it holds.
#include "fuzz/fuzz_support.h"
#include "sound/psg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::machine_start();
  std::FILE* f = fuzz::input_stream(data, size);
  if (f == nullptr) return 0;
  const int loaded = psg_load_file(f);
  std::fclose(f);
  if (loaded) {
    psg_run(PSG_CLOCKS_PER_SAMPLE * 16);
    i16 samples[32];
    psg_read(samples, 32);
  }
  return 0;
}
