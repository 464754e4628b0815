// The save-state loader on the running cartridge: any file either loads or
// is refused, and a refused file leaves the machine exactly as it was.
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "machine/machine_save.h"
#include "persist/state_file.h"

namespace {

// Every digest part but the chip-write queue, which a load may empty.
void machine_digest(state_digest_parts* p) {
  state_digest(p);
  p->audio_queue = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::machine_start();
  state_digest_parts before, after;
  machine_digest(&before);
  if (state_load_path(fuzz::input_path(data, size)) == 0) {
    machine_digest(&after);
    if (std::memcmp(&before, &after, sizeof before) != 0) {
      std::fprintf(stderr, "[fuzz] a refused state changed the running machine\n");
      std::abort();
    }
  }
  return 0;
}
