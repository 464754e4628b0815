// Host save files on the synthetic cartridge with an adapter that has
// host-save hooks: the header fields, the deferred save, the checks of the
// load and the running machine put back when applying fails.
#include "persist/host_save.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/hash.h"
#include "core/glue_state.h"
#include "machine/bus.h"
#include "persist/state_file.h"
#include "tests/fixtures/cart_harness.h"
#include "tests/persist/persist_fixture.h"

namespace {

using namespace persist_test;

// The adapter's state size. state_size reports it, and the payload begins with these 16 bytes.
constexpr u32 GAME_STATE = 16;

// Counts calls to the adapter hooks and switches each refusal on or off; SetUp resets it for each
// test.
struct adapter_log {
  int save_calls = 0;
  int check_calls = 0;
  int apply_calls = 0;
  int refuse_save = 0;
  int refuse_check = 0;
  int refuse_apply = 0;
  u8 applied[GAME_STATE] = {};
} hooks;

u32 state_size() { return GAME_STATE; }
// Fills the buffer with 0xA0 + i even when refusing; only the return value (0) signals the
// refusal.
i32 state_save(u8* buffer, u32 size) {
  ++hooks.save_calls;
  for (u32 i = 0; i < size; ++i) buffer[i] = u8(0xA0 + i);
  return hooks.refuse_save ? 0 : 1;
}
// apply == 0 is a check-only call. Applying copies at most GAME_STATE bytes into `applied`.
i32 state_load(const u8* buffer, u32 size, i32 apply) {
  if (apply == 0) {
    ++hooks.check_calls;
    return hooks.refuse_check ? 0 : 1;
  }
  ++hooks.apply_calls;
  if (hooks.refuse_apply) return 0;
  std::memcpy(hooks.applied, buffer, size < GAME_STATE ? size : GAME_STATE);
  return 1;
}

class HostSave : public ::testing::Test {
 protected:
  // Boots the synthetic cartridge and installs the identity and hooks. rom_size 0x8000 matches the
  // ROM CRC checked later. run_ticks(5) ensures the machine has run before any save.
  void SetUp() override {
    ASSERT_TRUE(cart::boot());
    cart::spec.host_save_id = "cart-host-v1";
    cart::spec.host_state_size = state_size;
    cart::spec.host_state_save = state_save;
    cart::spec.host_state_load = state_load;
    cart::spec.rom_size = 0x8000;
    hooks = adapter_log{};
    // host_save_pending is global; clearing it keeps a queued save from one test out of the next.
    host_save_pending.path[0] = '\0';
    dir = scratch_dir();
    cart::run_ticks(5);
  }
  void TearDown() override { glue_request_halt(0); }

  // Saves the running machine to `name` and returns the file.
  std::vector<u8> save(const char* name) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(state_save_host((dir + name).c_str()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[SAVE] saved " + dir + name + "\n");
    return read_file(dir + name);
  }
  // Loads `bytes` as a file through the front end's entry point.
  int load(const std::vector<u8>& bytes, std::string* err = nullptr) {
    write_file(dir + "load.bin", bytes);
    testing::internal::CaptureStderr();
    // The bare name resolves to dir, as the expected messages show.
    const int ok = state_load_path("load.bin");
    const std::string text = testing::internal::GetCapturedStderr();
    if (err != nullptr) *err = text;
    return ok;
  }
  std::string dir;
};

TEST_F(HostSave, HeaderFieldsAndRoundTrip) {
  const std::vector<u8> file = save("host.bin");
  const std::vector<u64> at_save = machine_parts();
  ASSERT_GT(file.size(), HOST_SAVE_HEADER_SIZE + GAME_STATE);
  host_save_header h;
  host_save_header_decode(&h, file.data());
  EXPECT_EQ(std::memcmp(h.magic, "QXHOST2\0", 8), 0);
  EXPECT_STREQ(h.identity, "cart-host-v1");
  // The identity field is zero-padded after the name, up to byte 76.
  for (size_t i = 8 + std::strlen("cart-host-v1"); i < 76; ++i) EXPECT_EQ(file[i], 0) << i;
  EXPECT_EQ(h.rom_crc32, crc32_buf(rom_image, 0x8000));
  EXPECT_EQ(h.payload_length, file.size() - HOST_SAVE_HEADER_SIZE);
  EXPECT_EQ(h.payload_crc32, crc32_buf(file.data() + HOST_SAVE_HEADER_SIZE, h.payload_length));
  EXPECT_EQ(h.game_state_size, GAME_STATE);
  EXPECT_EQ(h.cpu_size, 93u);
  EXPECT_EQ(h.ram_size, 65536u);
  EXPECT_EQ(h.machine_size, 90584u);
  // The FM record begins with its own length word, and the FM size is 24 bytes more than that
  // word.
  EXPECT_EQ(h.fm_size, get32(file, HOST_SAVE_HEADER_SIZE + GAME_STATE + 93 + 65536 + 90584) + 24);
  EXPECT_EQ(h.psg_size, 52u);
  EXPECT_EQ(u64(h.game_state_size) + h.cpu_size + h.ram_size + h.machine_size + h.fm_size + h.psg_size,
            h.payload_length);
  EXPECT_EQ(file[HOST_SAVE_HEADER_SIZE], 0xA0);  // the adapter's state leads the payload

  // Running on changes the machine, so an equal result after the load shows the load restored it.
  cart::run_ticks(3);
  ASSERT_NE(machine_parts(), at_save);
  std::string err;
  ASSERT_EQ(load(file, &err), 1) << err;
  EXPECT_EQ(err, "[LOAD] loaded " + dir + "load.bin\n");
  EXPECT_EQ(machine_parts(), at_save);
  EXPECT_EQ(hooks.check_calls, 1);
  EXPECT_EQ(hooks.apply_calls, 1);
  EXPECT_EQ(hooks.applied[GAME_STATE - 1], 0xA0 + GAME_STATE - 1);
}

TEST_F(HostSave, RejectedFilesLeaveTheMachineAsItWas) {
  const std::vector<u8> good = save("host.bin");
  cart::run_ticks(2);
  // Recomputes the payload CRC, so that only the intended inconsistency causes the rejection.
  auto resealed = [](std::vector<u8> b) {  // recompute the payload checksum
    put32(b, HOST_OFF_PAYLOAD_CRC, crc32_buf(b.data() + HOST_SAVE_HEADER_SIZE, b.size() - HOST_SAVE_HEADER_SIZE));
    return b;
  };
  std::vector<u8> extra = good;
  extra.push_back(0);
  std::vector<u8> short_file(good.begin(), good.end() - 1);
  std::vector<u8> other_id = good;
  // Byte 8 is the first character of the identity.
  other_id[8] = 'X';
  std::vector<u8> other_rom = good;
  put32(other_rom, HOST_OFF_ROM_CRC, get32(good, HOST_OFF_ROM_CRC) ^ 1);
  std::vector<u8> damaged = good;
  damaged[HOST_SAVE_HEADER_SIZE + 200] ^= 0x40;
  std::vector<u8> sizes_off = good;
  // After this, the header's section sizes no longer add up to the payload length.
  put32(sizes_off, HOST_OFF_RAM_SIZE, 65535);
  // A machine whose FM chip state is 4 bytes longer: consistent in itself.
  std::vector<u8> longer_fm = good;
  const size_t fm_at = HOST_SAVE_HEADER_SIZE + GAME_STATE + 93 + 65536 + 90584;
  const u32 fm_len = get32(good, fm_at);
  // Adds 4 zero bytes after the FM data and updates every length that covers them. The FM size
  // becomes the new inner length plus 24 (fm_len + 4 + 24 = fm_len + 28), and the payload length
  // grows by 4.
  longer_fm.insert(longer_fm.begin() + long(fm_at + 4 + fm_len), 4, u8(0));
  put32(longer_fm, fm_at, fm_len + 4);
  put32(longer_fm, HOST_OFF_FM_SIZE, fm_len + 28);
  put32(longer_fm, HOST_OFF_PAYLOAD_LEN, get32(good, HOST_OFF_PAYLOAD_LEN) + 4);
  longer_fm = resealed(longer_fm);
  std::vector<u8> bad_machine = good;  // machine record with an impossible SRAM window
  const size_t machine_at = HOST_SAVE_HEADER_SIZE + GAME_STATE + 93 + 65536;
  put32(bad_machine, machine_at + 65824 + 24652, 0x10000);
  bad_machine[machine_at + 65824 + 24656] = 1;
  bad_machine = resealed(bad_machine);

  const struct {
    const char* name;
    const std::vector<u8>* bytes;
    // Header-level rejections happen before the adapter is asked (0). The last two cases reach the
    // adapter check and are rejected after it (1).
    int check_calls;  // adapter checks expected
  } cases[] = {
      // clang-format off
      {"one byte extra", &extra, 0},          {"one byte short", &short_file, 0},
      {"other identity", &other_id, 0},       {"other ROM", &other_rom, 0},
      {"damaged payload", &damaged, 0},       {"sizes do not add up", &sizes_off, 0},
      {"other FM state length", &longer_fm, 1}, {"bad machine chunk", &bad_machine, 1},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hooks.check_calls = hooks.apply_calls = 0;
    const std::vector<u64> before = machine_parts();
    std::string err;
    EXPECT_EQ(load(*c.bytes, &err), 0);
    EXPECT_NE(err.find("[LOAD] rejected: missing, damaged, incompatible build or configuration " + dir + "load.bin\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(machine_parts(), before);
    EXPECT_EQ(hooks.check_calls, c.check_calls);
    EXPECT_EQ(hooks.apply_calls, 0);
  }

  // The adapter refuses its state: at the check, or only when applying.
  for (int at_apply = 0; at_apply < 2; ++at_apply) {
    SCOPED_TRACE(at_apply ? "refused at apply" : "refused at check");
    hooks.refuse_check = !at_apply;
    hooks.refuse_apply = at_apply;
    const std::vector<u64> before = machine_parts();
    EXPECT_EQ(load(good), 0);
    EXPECT_EQ(machine_parts(), before);
  }
  hooks.refuse_check = hooks.refuse_apply = 0;
  // An empty file is rejected.
  EXPECT_EQ(load({}), 0);
}

TEST_F(HostSave, QueueHaltAndCancel) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(state_save_path("q.bin"), 1);
  // A second save is refused while one is pending.
  EXPECT_EQ(state_save_path("q2.bin"), 0) << "one save at a time";
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SAVE] queued for the next completed gameplay tick: " + dir + "q.bin\n");
  EXPECT_STREQ(host_save_pending.path, (dir + "q.bin").c_str());
  // Queuing a save also requests a halt.
  EXPECT_EQ(halt_request, 1u);

  // A load cancels the pending save and its halt, whatever its outcome.
  EXPECT_EQ(load({'x'}), 0);
  EXPECT_EQ(host_save_pending.path[0], '\0');
  EXPECT_EQ(halt_request, 0u);

  // Without a halt the save is given up after 120 frames; nothing is written.
  testing::internal::CaptureStderr();
  ASSERT_EQ(state_save_path("q.bin"), 1);
  // After 119 frames the save is still pending; the 120th frame gives it up.
  for (int i = 0; i < 119; ++i) host_save_frame_tick();
  EXPECT_STRNE(host_save_pending.path, "");
  host_save_frame_tick();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[SAVE] no resumable game boundary; previous state retained.\n"), std::string::npos);
  EXPECT_EQ(host_save_pending.path[0], '\0');
  EXPECT_EQ(halt_request, 0u);
  EXPECT_FALSE(exists(dir + "q.bin"));

  // Once halted the frame step writes it.
  testing::internal::CaptureStderr();
  ASSERT_EQ(state_save_path("q.bin"), 1);
  // Setting halted stands for the machine reaching a halt, so the next frame tick writes the file.
  halted = 1;
  host_save_frame_tick();
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(exists(dir + "q.bin"));
  EXPECT_EQ(host_save_pending.path[0], '\0');
  // After writing, the machine is no longer halted.
  EXPECT_EQ(glue_is_halted(), 0u);
}

TEST_F(HostSave, FailedSavesKeepThePreviousFile) {
  // The adapter cannot save now.
  hooks.refuse_save = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(state_save_host((dir + "a.bin").c_str()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[SAVE] The game adapter cannot save in its current mode.\n");
  hooks.refuse_save = 0;

  // The move fails (the target is a directory): the temporary file goes.
  ASSERT_EQ(mkdir((dir + "slot.bin").c_str(), 0755), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(state_save_host((dir + "slot.bin").c_str()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[SAVE] failed (previous state retained) " + dir + "slot.bin\n");
  std::vector<std::string> left;
  // Collects temporary files named "slot.bin." followed by anything.
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d))
      if (std::strncmp(e->d_name, "slot.bin.", 9) == 0) left.push_back(e->d_name);
    closedir(d);
  }
  EXPECT_TRUE(left.empty()) << left.front();

  // No identity, or one of 65 bytes or more: nothing is written.
  const std::string long_id(65, 'i');
  cart::spec.host_save_id = long_id.c_str();
  EXPECT_EQ(state_save_host((dir + "b.bin").c_str()), 0);
  cart::spec.host_save_id = nullptr;
  EXPECT_EQ(state_save_host((dir + "b.bin").c_str()), 0);
  EXPECT_FALSE(exists(dir + "b.bin"));
}

}  // namespace
