// The FM chunk of a save state read into the running cartridge, then a
// little sound run from whatever it holds. Each run starts from the
// cartridge's own FM chunk (a refused chunk may leave the fields read before
// the fault in place).
#include "fuzz/fuzz_support.h"
#include "sound/fm.h"
#include "sound/fm_internal.h"

namespace {

fuzz::memory_file start_chunk;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::machine_start();
  start_chunk = fuzz::memory_file_open("fuzz-fm-start");
  std::FILE* f = std::fopen(start_chunk.path, "wb");
  if (f == nullptr || !fm_save_file(f) || std::fclose(f) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::FILE* start = std::fopen(start_chunk.path, "rb");
  if (start == nullptr || !fm_load_file(start)) std::abort();
  std::fclose(start);
  std::FILE* f = fuzz::input_stream(data, size);
  if (f == nullptr) return 0;
  const int loaded = fm_load_file(f);
  std::fclose(f);
  if (loaded) {
    // A remainder past one frame makes the next run fill the whole ring at
    // once; the short run here keeps to a few frames.
    fm_internal.clock_rem %= FM_CLOCKS_PER_FRAME;
    fm_run(FM_CLOCKS_PER_FRAME * 4);
    fm_frame frames[8];
    fm_read(frames, 8);
  }
  return 0;
}
