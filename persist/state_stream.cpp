// The machine stream of save states and host saves, and the resume address
// after a load (persist/state_stream.h).
#include "persist/state_stream.h"

#include "core/glue_peek.h"
#include "core/glue_save.h"
#include "core/glue_sched.h"
#include "game/adapter.h"
#include "machine/bus.h"
#include "machine/machine_save.h"
#include "sound/fm.h"
#include "sound/psg.h"

namespace {

// Gives adapter_resume_address a reader of machine memory, so the adapter's mode rule can look at
// the game-mode byte.
u8 peek_mode(u32 address) { return glue_peek8(address); }

}  // namespace

// ---- Stream --------------------------------------------------------------------

int state_stream_write(std::FILE* file, host_save_header* header) {
  if (file == nullptr) return 0;
  u32 sizes[5] = {0, 0, 0, 0, 0};
  // Each chunk's size is the gap between file positions. In an own-format file the CPU chunk
  // starts at 8, after the magic, and ends at 101, so it measures 93.
  long before = std::ftell(file);
  int ok = 1;
  // The loop stops at the first failing chunk, so that chunk and any later ones keep a size of 0.
  for (int chunk = 0; chunk < 5 && ok; ++chunk) {
    switch (chunk) {
      case 0: ok = glue_save_cpu_chunk(file) && !std::ferror(file); break;
      case 1: ok = std::fwrite(work_ram, 1, STATE_RAM_CHUNK_SIZE, file) == STATE_RAM_CHUNK_SIZE; break;
      case 2: ok = machine_save_file(file); break;
      case 3: ok = fm_save_file(file); break;
      case 4: ok = psg_save_file(file); break;
    }
    const long after = std::ftell(file);
    // A failing ftell returns -1, which makes the sizes unmeasurable, so the whole write counts as
    // failed.
    if (after < 0 || before < 0) ok = 0;
    sizes[chunk] = ok ? u32(after - before) : 0;
    before = after;
  }
  if (header != nullptr) {
    header->cpu_size = sizes[0];
    header->ram_size = sizes[1];
    header->machine_size = sizes[2];
    header->fm_size = sizes[3];
    header->psg_size = sizes[4];
  }
  return ok && !std::ferror(file) ? 1 : 0;
}

int state_stream_read(std::FILE* file) {
  if (file == nullptr) return 0;
  glue_load_cpu_chunk(file);  // a short CPU chunk shows up in the next read
  // The chunks must be read in the same order state_stream_write puts them out.
  if (std::fread(work_ram, 1, STATE_RAM_CHUNK_SIZE, file) != STATE_RAM_CHUNK_SIZE) return 0;
  if (!machine_load_file(file)) return 0;
  if (!fm_load_file(file)) return 0;
  if (!psg_load_file(file)) return 0;
  return std::ferror(file) ? 0 : 1;
}

// ---- Resume ------------------------------------------------------------------------

void state_apply_resume_address() {
  const u32 address = adapter_resume_address(peek_mode);
  // An address of 0 leaves the suspended game fiber to resume over the loaded state.
  if (address != 0) glue_restart_game_fiber(address);
}
