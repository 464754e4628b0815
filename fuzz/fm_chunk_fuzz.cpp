// The FM chunk of a save state read into the running cartridge, then a
// little sound run from whatever it holds.
#include "fuzz/fuzz_support.h"
#include "sound/fm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::machine_start();
  std::FILE* f = fuzz::input_stream(data, size);
  if (f == nullptr) return 0;
  const int loaded = fm_load_file(f);
  std::fclose(f);
  if (loaded) {
    fm_run(FM_CLOCKS_PER_FRAME * 4);
    fm_frame frames[8];
    fm_read(frames, 8);
  }
  return 0;
}
