// Host save files on the running cartridge, its adapter given host-save
// hooks: the 112-byte header's identity, sizes and checksums, then the
// payload. A checksum field left at zero in the input is filled in with the
// right value, so that inputs reach the checks behind the checksums too; a
// non-zero one is kept as it is.
#include <cstring>
#include <vector>

#include "base/bytes.h"
#include "base/hash.h"
#include "fuzz/fuzz_support.h"
#include "machine/bus.h"
#include "persist/host_save.h"

namespace {

constexpr u32 GAME_STATE = 16;

u32 state_size() { return GAME_STATE; }
i32 state_save(u8* buffer, u32 size) {
  for (u32 i = 0; i < size; ++i) buffer[i] = u8(0xA0 + i);
  return 1;
}
// The game state passes its check when its first byte is even.
i32 state_load(const u8* buffer, u32 size, i32) { return size == GAME_STATE && (buffer[0] & 1) == 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::machine_start();
  cart::spec.host_save_id = "cart-host-v1";
  cart::spec.host_state_size = state_size;
  cart::spec.host_state_save = state_save;
  cart::spec.host_state_load = state_load;
  cart::spec.rom_size = 0x8000;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::machine_start();
  static std::vector<u8> file;
  file.assign(data, data + size);
  if (size >= HOST_SAVE_HEADER_SIZE) {
    u8* h = file.data();
    if (get_le32(h + HOST_OFF_ROM_CRC) == 0) put_le32(h + HOST_OFF_ROM_CRC, crc32_buf(rom_image, cart::spec.rom_size));
    if (get_le32(h + HOST_OFF_PAYLOAD_CRC) == 0)
      put_le32(h + HOST_OFF_PAYLOAD_CRC, crc32_buf(h + HOST_SAVE_HEADER_SIZE, size - HOST_SAVE_HEADER_SIZE));
  }
  state_load_host(fuzz::input_path(file.data(), file.size()));
  return 0;
}
