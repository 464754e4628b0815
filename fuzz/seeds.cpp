// Writes the binary seeds of the fuzz corpus from the synthetic cartridge
// after five ticks: `fuzz_seeds <corpus folder>` fills
//   state_file/valid.bin     an own-format save state
//   machine_chunk/valid.bin  fm_chunk/valid.bin  psg_chunk/valid.bin
//   host_save/valid.bin      a host save with the host-save fuzz program's hooks,
//                            its two checksums zero (the program fills them in)
//   thumbnail/valid.thumb    a thumbnail with a colour ramp
// The text seeds are written by hand.
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "machine/machine_save.h"
#include "machine/machine_state.h"
#include "persist/host_save.h"
#include "persist/slots.h"
#include "sound/fm.h"
#include "sound/psg.h"

namespace {

std::string corpus;

bool write_chunk(const char* name, int (*save)(std::FILE*)) {
  const std::string path = corpus + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  const bool ok = f != nullptr && save(f) != 0;
  if (f != nullptr && std::fclose(f) != 0) return false;
  if (!ok) std::fprintf(stderr, "[seeds] cannot write %s\n", path.c_str());
  return ok;
}

u32 state_size() { return 16; }
i32 state_save(u8* buffer, u32 size) {
  for (u32 i = 0; i < size; ++i) buffer[i] = u8(0xA0 + i);
  return 1;
}
i32 state_load(const u8*, u32, i32) { return 1; }

std::string thumb_dir;
u32 ramp[THUMB_PIXELS];
const char* thumb_directory() { return thumb_dir.c_str(); }
const u32* thumb_pixels() { return ramp; }
const slot_source_hooks thumb_hooks = {thumb_directory, thumb_pixels};

// A save holds the machine record as it lies in memory, host-side slots
// included: the VDP's DMA and CRAM callbacks, the bus's pointer to the VDP
// and the Z80's bus and port callbacks with their contexts, addresses of
// this process that a load replaces with its own. The seeds are written with those slots cleared, so
// that writing them again changes no byte.
struct host_slots {
  vdp_dma_read_fn dma_read;
  void* dma_read_ctx;
  vdp_cram_write_fn cram_write;
  void* cram_write_ctx;
  vdp_state* bus_vdp;
  z80_state z80;
};

host_slots clear_host_slots() {
  const host_slots kept = {machine.vdp.dma_read,       machine.vdp.dma_read_ctx, machine.vdp.cram_write,
                           machine.vdp.cram_write_ctx, machine.bus.vdp,          machine.z80};
  machine.vdp.dma_read = nullptr;
  machine.vdp.dma_read_ctx = nullptr;
  machine.vdp.cram_write = nullptr;
  machine.vdp.cram_write_ctx = nullptr;
  machine.bus.vdp = nullptr;
  machine.z80.mem_read = nullptr;
  machine.z80.mem_write = nullptr;
  machine.z80.port_in = nullptr;
  machine.z80.port_out = nullptr;
  machine.z80.user = nullptr;
  return kept;
}

void restore_host_slots(const host_slots& kept) {
  machine.vdp.dma_read = kept.dma_read;
  machine.vdp.dma_read_ctx = kept.dma_read_ctx;
  machine.vdp.cram_write = kept.cram_write;
  machine.vdp.cram_write_ctx = kept.cram_write_ctx;
  machine.bus.vdp = kept.bus_vdp;
  machine.z80 = kept.z80;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <corpus folder>\n");
    return 2;
  }
  corpus = argv[1];
  fuzz::machine_start();
  const host_slots kept = clear_host_slots();
  bool ok = state_save_path((corpus + "/state_file/valid.bin").c_str()) == 1;
  ok = write_chunk("machine_chunk/valid.bin", machine_save_file) && ok;
  ok = write_chunk("fm_chunk/valid.bin", fm_save_file) && ok;
  ok = write_chunk("psg_chunk/valid.bin", psg_save_file) && ok;

  cart::spec.host_save_id = "cart-host-v1";
  cart::spec.host_state_size = state_size;
  cart::spec.host_state_save = state_save;
  cart::spec.host_state_load = state_load;
  cart::spec.rom_size = 0x8000;
  const std::string host = corpus + "/host_save/valid.bin";
  ok = state_save_host(host.c_str()) == 1 && ok;
  std::FILE* h = std::fopen(host.c_str(), "r+b");
  const u8 zero[4] = {};
  ok = h != nullptr && std::fseek(h, HOST_OFF_ROM_CRC, SEEK_SET) == 0 && std::fwrite(zero, 1, 4, h) == 4 &&
       std::fseek(h, HOST_OFF_PAYLOAD_CRC, SEEK_SET) == 0 && std::fwrite(zero, 1, 4, h) == 4 && ok;
  if (h != nullptr && std::fclose(h) != 0) ok = false;
  restore_host_slots(kept);

  for (int i = 0; i < THUMB_PIXELS; ++i)
    ramp[i] = 0xFF000000u | u32(i % THUMB_WIDTH) * 2 << 16 | u32(i / THUMB_WIDTH) * 2;
  thumb_dir = corpus + "/thumbnail/";
  slots_set_source(&thumb_hooks);
  slots_write_thumbnail(1);
  char made[SLOT_PATH_MAX];
  ok = std::rename(slots_path(1, ".thumb", made), (thumb_dir + "valid.thumb").c_str()) == 0 && ok;
  return ok ? 0 : 1;
}
