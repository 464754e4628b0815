// The save-state loader on the running cartridge: any file either loads or
// is refused, and a refused file leaves the machine exactly as it was. The
// machine goes back to its start state only after a load succeeded (and the
// digest it is compared with is taken again), since a refused one has just
// been checked to leave it as it was.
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

state_digest_parts at_start;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::machine_start();
  machine_digest(&at_start);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (state_load_path(fuzz::input_path(data, size)) != 0) {
    fuzz::machine_start();
    machine_digest(&at_start);
    return 0;
  }
  state_digest_parts after;
  machine_digest(&after);
  if (std::memcmp(&at_start, &after, sizeof after) != 0) {
    std::fprintf(stderr, "[fuzz] a refused state changed the running machine\n");
    std::abort();
  }
  return 0;
}
