// The frame history and timing rings: capture of the running test cartridge,
// the ring's wrap at 600 frames, and each ring command's reply over a
// loopback client of the debug server.
#include "diag/frame_ring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/m68k_regs.h"
#include "diag/cmd_server.h"
#include "machine/bus.h"
#include "machine/machine_state.h"
#include "tests/fixtures/cart_harness.h"
#include "tests/support/loopback.h"

namespace {

// A game_data hook that writes known values derived from the frame it fills.
u32 hook_calls = 0;
// Fills one frame's game data. n is this call's index since use_hook zeroed the counter, so the
// first capture gets n = 0. Multi-byte fields are stored low byte first.
void fill_game_data(u8* g) {
  const u32 n = hook_calls++;
  g[0] = 7;                    // version
  g[4] = u8(0x0C);             // game_mode
  g[5] = 1;                    // vblank_flag
  g[6] = u8(0x80);             // joy_held
  g[7] = u8(0x40);             // joy_press
  // The low byte is the call index, so frame 1 reads 0x1201 = 4609 and frame 2 reads 4610.
  g[8] = u8(n), g[9] = 0x12;   // scroll_x
  g[10] = 0x34, g[11] = 0x12;  // x = 0x1234
  g[12] = 0x00, g[13] = 0x01;  // y = 256
  g[14] = 0xFE, g[15] = 0xFF;  // xvel = -2
  g[16] = 0x00, g[17] = 0x80;  // yvel = -32768
  g[18] = 0xFF, g[19] = 0x7F;  // inertia = 32767
  // These bytes show up in replies as routine 2, status 3, angle 64 and obj_id 1.
  g[20] = 2, g[21] = 3, g[22] = 0x40, g[23] = 1;
  g[24] = 0xAA;                                       // only in raw
  // Reads back as 0x80000000 + n. Frame 1 gives 2147483649, which only fits if the field is
  // decoded unsigned.
  g[28] = u8(n), g[29] = 0, g[30] = 0, g[31] = 0x80;  // internal_frame
  // Byte 63 is the last byte that falls inside the 64-byte raw dump.
  g[63] = 0x5A;
  g[64] = 0xEE;  // beyond raw
}

// Fixture for every test: SetUp saves the current adapter and empties the ring before the debug
// server starts and the client connects. TearDown closes the connection first, then restores the
// saved adapter and empties the ring, so a hook installed by use_hook and captured frames never
// reach the next test.
class FrameRing : public ::testing::Test, protected loopback_client {
 protected:
  void SetUp() override {
    saved_spec = adapter_spec;
    saved_profile = adapter_profile;
    frame_ring_reset();
    start_and_connect();
  }
  void TearDown() override {
    close_and_stop();
    adapter_use(saved_spec, saved_profile);
    frame_ring_reset();
  }

  // Copies whatever spec is active, swaps in fill_game_data as the capture hook, and zeroes the
  // call counter. The hook's n therefore matches the frame number when frames are captured from 0
  // in order.
  void use_hook() {
    spec = *adapter_spec;
    spec.capture_game_data = fill_game_data;
    adapter_use(&spec, adapter_profile);
    hook_calls = 0;
  }

  // Captures frames first through first + count - 1 without running the machine, so only hook data
  // differs between records.
  static void capture_frames(u32 first, u32 count) {
    for (u32 f = first; f < first + count; ++f) frame_ring_capture(f);
  }

  game_spec_record spec{};
  const game_spec_record* saved_spec = nullptr;
  const game_profile_record* saved_profile = nullptr;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Advances one character past each hit, so overlapping matches are counted too.
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Two lowercase hex digits per byte, high nibble first: 0x5A becomes "5a".
std::string hex_of(const u8* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t k = 0; k < n; ++k) {
    s += digits[bytes[k] >> 4];
    s += digits[bytes[k] & 15];
  }
  return s;
}

TEST_F(FrameRing, CapturesTheRunningCartridgeFrameByFrame) {
  ASSERT_TRUE(cart::boot());
  struct seen {
    std::vector<u8> wram, vram, zram;
    m68k_reg_file regs;
    u16 z80_pc;
  };
  std::vector<seen> live;
  // Runs one tick, captures it as frame f, then snapshots live memory and registers to compare
  // with the stored record later.
  for (u32 f = 0; f < 8; ++f) {
    cart::run_ticks(1);
    frame_ring_capture(f);
    live.push_back({std::vector<u8>(work_ram, work_ram + 65536),
                    std::vector<u8>(machine.vdp.vram, machine.vdp.vram + 65536),
                    std::vector<u8>(machine.bus.z80_ram, machine.bus.z80_ram + 8192), m68k_regs, machine.z80.pc});
  }
  EXPECT_EQ(frame_ring_captured_count(), 8u);
  EXPECT_EQ(frame_ring_last_frame(), 7u);
  // The cartridge's frame counter moves, so the copies must differ frame to frame.
  EXPECT_NE(live[2].wram, live[6].wram);
  for (u32 f = 0; f < 8; ++f) {
    const frame_ring_record* r = frame_ring_find(f);
    ASSERT_NE(r, nullptr) << f;
    EXPECT_EQ(r->frame, f);
    // A record that was only captured, never verified, reports -1.
    EXPECT_EQ(r->verify_pass, -1);
    EXPECT_EQ(std::memcmp(r->wram, live[f].wram.data(), 65536), 0) << f;
    EXPECT_EQ(std::memcmp(r->vdp.vram, live[f].vram.data(), 65536), 0) << f;
    EXPECT_EQ(std::memcmp(r->z80.ram, live[f].zram.data(), 8192), 0) << f;
    EXPECT_EQ(r->m68k.pc, live[f].regs.pc);
    EXPECT_EQ(r->m68k.sr, live[f].regs.sr);
    EXPECT_EQ(r->m68k.a[7], live[f].regs.a[7]);
    // imask is SR bits 8 to 10. For example, SR 0x2700 gives 7.
    EXPECT_EQ(r->m68k.imask, (live[f].regs.sr >> 8) & 7);
    EXPECT_EQ(r->z80.pc, live[f].z80_pc);
    EXPECT_EQ(r->fm_log_len, 0);
    EXPECT_EQ(r->psg_log_len, 0);
    // The cartridge's own adapter has no capture hook, so the whole block stays zero.
    for (u8 b : r->game_data) ASSERT_EQ(b, 0);  // no capture hook in the cartridge's adapter
  }

  // get_frame prints the record as captured, not the live machine.
  const std::string full = ask(R"({"id":9,"cmd":"get_frame","frame":3,"include":"all"})");
  // rfind with position 0 only matches at the start, so this checks the reply's prefix.
  EXPECT_EQ(full.rfind(R"({"id":9,"ok":true,"frame":3,"verify_pass":-1,"m68k":{"D":[)", 0), 0u) << full.substr(0, 200);
  EXPECT_TRUE(has(full, "\"PC\":" + std::to_string(live[3].regs.pc) + ",\"SR\":" + std::to_string(live[3].regs.sr)));
  EXPECT_TRUE(has(full, ",\"wram\":\"" + hex_of(live[3].wram.data(), 65536) + "\"}"));
  EXPECT_TRUE(has(full, ",\"vram\":\"" + hex_of(live[3].vram.data(), 65536) + "\""));
  EXPECT_TRUE(has(full, ",\"ram\":\"" + hex_of(live[3].zram.data(), 8192) + "\""));
  EXPECT_TRUE(has(full, ",\"cram\":["));
  EXPECT_TRUE(has(full, ",\"vsram\":["));
  EXPECT_TRUE(has(full, R"("fm":{"len":0,"raw":""},"psg":{"len":0,"raw":""})"));
  EXPECT_EQ(full.back(), '}');

  // Without include, no memory dumps are sent. The raw game data is still present: 64 zero bytes
  // give 128 '0' digits.
  const std::string bare = ask(R"({"id":10,"cmd":"get_frame","frame":3})");
  for (const char* key : {"\"ram\":", "\"vram\":", "\"cram\":", "\"vsram\":", "\"wram\":"})
    EXPECT_FALSE(has(bare, key)) << key;
  EXPECT_TRUE(has(bare, "\"raw\":\"" + std::string(128, '0') + "\"}}"));
  EXPECT_TRUE(has(bare, R"("game_data":{"tavix":{"version":0,"game_mode":0,)"));

  // Single tokens pick single memories; tokens match whole.
  const std::string some = ask(R"({"id":11,"cmd":"get_frame","frame":3,"include":"wram,cram,vram2"})");
  EXPECT_TRUE(has(some, "\"wram\":"));
  EXPECT_TRUE(has(some, "\"cram\":["));
  EXPECT_FALSE(has(some, "\"vram\":"));
  EXPECT_FALSE(has(some, "\"ram\":"));
}

TEST_F(FrameRing, AvailabilityFollowsTheWindowOfTheLast600Frames) {
  capture_frames(0, 10);
  // current_frame is one past the newest capture: frames 0 to 9 give 10, which is itself not yet
  // in the ring.
  EXPECT_EQ(ask(R"({"id":1,"cmd":"frame_info"})"),
            R"({"id":1,"ok":true,"current_frame":10,"oldest_frame":0,"capacity":600})");
  EXPECT_EQ(ask(R"({"id":2,"cmd":"get_frame","frame":10})"),
            R"({"id":2,"ok":false,"error":"frame not in ring buffer"})");
  EXPECT_TRUE(has(ask(R"({"id":3,"cmd":"get_frame","frame":9})"), R"({"id":3,"ok":true,"frame":9,)"));
  EXPECT_EQ(ask(R"({"id":4,"cmd":"get_frame"})"), R"({"id":4,"ok":false,"error":"missing or invalid frame"})");
  EXPECT_EQ(ask(R"({"id":4,"cmd":"get_frame","frame":-2})"),
            R"({"id":4,"ok":false,"error":"missing or invalid frame"})");

  // Frames 0 to 999 are now captured. With 600 slots the oldest kept frame is 1000 - 600 = 400,
  // and 399's slot has been reused.
  capture_frames(10, 990);  // 1,000 frames: slots have wrapped
  EXPECT_EQ(ask(R"({"id":5,"cmd":"frame_info"})"),
            R"({"id":5,"ok":true,"current_frame":1000,"oldest_frame":400,"capacity":600})");
  EXPECT_EQ(frame_ring_find(399), nullptr);
  ASSERT_NE(frame_ring_find(400), nullptr);
  EXPECT_EQ(frame_ring_find(400)->frame, 400u);
  EXPECT_EQ(frame_ring_find(999)->frame, 999u);
  EXPECT_EQ(frame_ring_find(1000), nullptr);
  EXPECT_EQ(ask(R"({"id":6,"cmd":"get_frame","frame":399})"),
            R"({"id":6,"ok":false,"error":"frame not in ring buffer"})");
  EXPECT_TRUE(has(ask(R"({"id":7,"cmd":"get_frame","frame":400})"), R"("frame":400,)"));
}

TEST_F(FrameRing, RangeCommandsListSummariesAndRefuseBadRanges) {
  use_hook();
  capture_frames(0, 3);

  // end is inclusive. Frames 1 and 2 get summaries, while 3 and 4 were never captured and are
  // marked unavailable.
  const std::string range = ask(R"({"id":1,"cmd":"frame_range","start":1,"end":4})");
  EXPECT_EQ(range, R"({"id":1,"ok":true,"frames":[)"
                   R"({"frame":1,"game_mode":12,"yvel":-32768,"routine":2,"joy":128,"scroll_x":4609},)"
                   R"({"frame":2,"game_mode":12,"yvel":-32768,"routine":2,"joy":128,"scroll_x":4610},)"
                   R"({"frame":3,"available":false},{"frame":4,"available":false}]})");

  EXPECT_EQ(ask(R"({"id":2,"cmd":"tavix_history","start":0,"end":0})"),
            R"({"id":2,"ok":true,"frames":[{"frame":0,"x":4660,"y":256,"xvel":-2,"yvel":-32768,"inertia":32767,)"
            R"("routine":2,"status":3,"angle":64,"game_mode":12,"joy_held":128,"joy_press":64}]})");

  // 5 to 604 is exactly 600 frames inclusive, the largest allowed span. None of them are captured,
  // so all 600 are unavailable.
  const std::string wide = ask(R"({"id":3,"cmd":"frame_range","start":5,"end":604})");
  EXPECT_EQ(count_of(wide, "\"available\":false"), 600u);
  EXPECT_TRUE(ends_with(wide, R"(,{"frame":604,"available":false}]})"));
  EXPECT_TRUE(has(wide, R"("frames":[{"frame":5,"available":false},)"));

  struct refusal {
    const char* request;
    const char* error;
  };
  // Spans are counted inclusively, so 5 to 605 and 0 to 600 are 601 frames and are refused. addr
  // must be a string; a number counts as missing. A fully valid addr_history request is still
  // refused.
  const refusal refusals[] = {
      {R"({"id":4,"cmd":"frame_range","start":5,"end":605})", "max 600 frames per request"},
      {R"({"id":4,"cmd":"tavix_history","start":0,"end":2147483647})", "max 600 frames per request"},
      {R"({"id":4,"cmd":"frame_range","end":3})", "invalid start/end"},
      {R"({"id":4,"cmd":"frame_range","start":3})", "invalid start/end"},
      {R"({"id":4,"cmd":"tavix_history","start":4,"end":3})", "invalid start/end"},
      {R"({"id":4,"cmd":"addr_history","start":0,"end":3})", "missing addr"},
      {R"({"id":4,"cmd":"addr_history","addr":16711680,"start":0,"end":3})", "missing addr"},
      {R"({"id":4,"cmd":"addr_history","addr":"FF0000","start":0,"end":600})", "max 600 frames per request"},
      {R"({"id":4,"cmd":"addr_history","addr":"FF0000","start":-1,"end":3})", "invalid start/end"},
      {R"({"id":4,"cmd":"addr_history","addr":"FF0000","start":0,"end":3})",
       "addr_history requires watchpoint recording (use watch + tavix_history for now)"},
  };
  for (const refusal& r : refusals)
    EXPECT_EQ(ask(r.request), std::string(R"({"id":4,"ok":false,"error":")") + r.error + "\"}") << r.request;
}

TEST_F(FrameRing, GetFrameReportsTheGameDataBlock) {
  use_hook();
  capture_frames(0, 2);
  const std::string reply = ask(R"({"id":3,"cmd":"get_frame","frame":1})");
  EXPECT_TRUE(has(reply,
                  R"("game_data":{"tavix":{"version":7,"game_mode":12,"vblank_flag":1,"joy_held":128,"joy_press":64,)"
                  R"("scroll_x":4609,"x":4660,"y":256,"xvel":-2,"yvel":-32768,"inertia":32767,"routine":2,)"
                  R"("status":3,"angle":64,"obj_id":1,"internal_frame":2147483649},"raw":")"))
      << reply.substr(0, 2000);
  const frame_ring_record* r = frame_ring_find(1);
  ASSERT_NE(r, nullptr);
  // raw carries exactly the first 64 bytes of the record's game data, matching the stored copy
  // byte for byte.
  EXPECT_TRUE(has(reply, "\"raw\":\"" + hex_of(r->game_data, 64) + "\"}}"));
  // 0xEE sits at byte 64, so it would end the raw string only if a 65th byte leaked in.
  EXPECT_FALSE(has(reply, "ee\"}"));  // byte 64 stays out of raw
}

TEST_F(FrameRing, TimeseriesReadsFieldsPerFrame) {
  use_hook();
  for (u32 f = 0; f < 3; ++f) {
    // Before each capture, distinct bytes are written straight into memory so each frame's record
    // holds different values. The F604 word is 0xA005 + 0x100·f, e.g. 40965 for frame 0 and 41221
    // for frame 1.
    work_ram[0xF604] = u8(0xA0 + f);
    work_ram[0xF605] = 0x05;
    work_ram[0xFFFF] = u8(f);
    machine.bus.z80_ram[0x1FFF] = u8(0x10 + f);
    frame_ring_capture(f);
  }
  struct series {
    const char* field;
    const char* values;
  };
  // Addresses are masked to the memory's size: FFF604 reads wram F604, and z80ram 3FFF reads index
  // 1FFF. wram32 at F604 with F606/F607 zero is 0xA0050000 = 2684682240. The fourth value is null
  // because "to" is inclusive and frame 3 was never captured.
  const series table[] = {
      {"wram16[F604]", "[40965,41221,41477,null]"},
      {"wram16[FFF605]", "[40965,41221,41477,null]"},  // masked to the even word
      {"wram[FFFF]", "[0,1,2,null]"},
      {"wram32[FFF604]", "[2684682240,2701459456,2718236672,null]"},
      {"z80ram[3FFF]", "[16,17,18,null]"},
      {"fm[0]", "[0,0,0,null]"},
      {"tavix.xvel", "[-2,-2,-2,null]"},
      {"tavix.x", "[4660,4660,4660,null]"},
      {"internal_frame", "[2147483648,2147483649,2147483650,null]"},
      {"verify_pass", "[-1,-1,-1,null]"},
      {"no_such_field", "[null,null,null,null]"},
      {"wram", "[null,null,null,null]"},  // a bracket form needs its bracket
  };
  for (const series& s : table) {
    const std::string request =
        std::string(R"({"id":8,"cmd":"frame_timeseries","from":0,"to":3,"field":")") + s.field + "\"}";
    EXPECT_EQ(ask(request), std::string(R"({"id":8,"ok":true,"field":")") + s.field + "\",\"values\":" + s.values + "}")
        << s.field;
  }
  // to below from is refused. 0 to 600 spans 601 frames and exceeds the ring. A non-string field
  // counts as missing.
  EXPECT_EQ(ask(R"({"id":9,"cmd":"frame_timeseries","from":2,"to":1,"field":"game_mode"})"),
            R"({"id":9,"ok":false,"error":"invalid from/to"})");
  EXPECT_EQ(ask(R"({"id":9,"cmd":"frame_timeseries","from":0,"to":600,"field":"game_mode"})"),
            R"({"id":9,"ok":false,"error":"range exceeds ring"})");
  EXPECT_EQ(ask(R"({"id":9,"cmd":"frame_timeseries","from":0,"to":1,"field":3})"),
            R"({"id":9,"ok":false,"error":"missing field"})");
}

TEST_F(FrameRing, PerformanceListsTheNewest600HostFrames) {
  const std::string head =
      R"({"id":1,"ok":true,"columns":["frame","input_us","machine_us","chips_us","bookkeeping_us","device_us",)"
      R"("persistence_us","present_us","vblank_us"],"rows":[)";
  // With nothing pushed, the reply still lists the columns and an empty rows array.
  EXPECT_EQ(ask(R"({"id":1,"cmd":"frame_performance"})"), head + "]}");
  // Nine phases from the loop: the ninth is not kept.
  for (u32 n = 0; n < 3; ++n) {
    // Each row is the pushed frame number followed by the first eight phases. For n = 1 that gives
    // [2,1,1,0,3,4,5,6,7], and 99 never appears.
    const u32 phases[9] = {n, 1, 0, 3, 4, 5, 6, 7, 99};
    frame_perf_push(n * 2, phases);
  }
  EXPECT_EQ(ask(R"({"id":1,"cmd":"frame_performance"})"),
            head + "[0,0,1,0,3,4,5,6,7],[2,1,1,0,3,4,5,6,7],[4,2,1,0,3,4,5,6,7]]}");
  // 3 + 697 = 700 rows are pushed in all. Only the newest 600, frames 100 to 699, remain, and 600
  // rows are joined by 599 "],[" separators.
  for (u32 n = 3; n < 700; ++n) {
    const u32 phases[9] = {n, 0, 0, 0, 0, 0, 0, 0, 0};
    frame_perf_push(n, phases);
  }
  const std::string rows = ask(R"({"id":1,"cmd":"frame_performance"})");
  EXPECT_EQ(count_of(rows, "],["), 599u);
  EXPECT_TRUE(has(rows, "\"rows\":[[100,100,0,"));
  EXPECT_TRUE(ends_with(rows, ",[699,699,0,0,0,0,0,0,0]]}"));
}

}  // namespace
