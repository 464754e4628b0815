// The child of the machine-state test's two-process check: a fresh process
// boots the synthetic cartridge, runs 30 frames with changing pad input and
// writes the state digest (16 hexadecimal digits and a newline) and the
// rollback section "machine" to the file named by its argument.
//
//   machine_state_child OUT
//
// Exit status 0 when the file is written, 1 when a step failed, 2 on bad usage.
#include <cstdio>
#include <vector>

#include "machine/machine_save.h"
#include "machine/session.h"
#include "tests/fixtures/cart_harness.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: machine_state_child OUT\n");
    return 2;
  }
  if (!cart::boot()) {
    std::fprintf(stderr, "machine_state_child: cannot boot the cartridge %s\n", GENESIS_CART_PATH);
    return 1;
  }
  frame_input in{};
  for (u32 i = 0; i < 30; ++i) {
    in.pad[0] = u16(i * 37);
    if (session_tick(&in, nullptr, nullptr) != 1) {
      std::fprintf(stderr, "machine_state_child: frame %u failed\n", i);
      return 1;
    }
  }
  std::vector<u8> section(90600);
  if (machine_section_save(section.data(), section.size()) != section.size()) {
    std::fprintf(stderr, "machine_state_child: the rollback section is not %zu bytes\n", section.size());
    return 1;
  }
  std::FILE* f = std::fopen(argv[1], "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "machine_state_child: cannot write %s\n", argv[1]);
    return 1;
  }
  std::fprintf(f, "%016llx\n", static_cast<unsigned long long>(state_digest(nullptr)));
  const bool written = std::fwrite(section.data(), 1, section.size(), f) == section.size();
  return std::fclose(f) == 0 && written ? 0 : 1;
}
