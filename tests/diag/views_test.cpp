// The inspection commands of the debug server, over loopback, against the
// live machine records.
#include "diag/views.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/exe_dir.h"
#include "core/glue_bus.h"
#include "core/glue_miss.h"
#include "core/glue_peek.h"
#include "core/glue_state.h"
#include "core/m68k_regs.h"
#include "diag/cmd_json.h"
#include "machine/bus.h"
#include "machine/machine.h"
#include "machine/machine_state.h"
#include "machine/vdp.h"
#include "machine/z80.h"
#include "tests/diag/cmd_loopback.h"

namespace {

// Fixture for the inspection-command tests. It zeroes work RAM and snapshots the 68000 registers
// before each test, then restores the registers and clears the I/O-log switches afterwards. Base
// setup runs first and base teardown runs last, so the loopback server is up for the whole time
// these globals are touched.
class Views : public CmdLoopback {
 protected:
  void SetUp() override {
    CmdLoopback::SetUp();
    // Zeroed work RAM lets tests assert on bytes they never wrote, such as the dropped half-pair
    // bytes in WriteMemoryUsesCompletePairs.
    std::memset(work_ram, 0, sizeof work_ram);
    // RegistersAndCounters overwrites every register, and the restore in TearDown keeps that from
    // leaking into later tests.
    saved_regs = m68k_regs;
  }
  void TearDown() override {
    m68k_regs = saved_regs;
    // MissesAndIoLog switches the I/O log on and sets its line count, so both go back to zero
    // here.
    io_log_enabled = 0;
    io_log_lines = 0;
    CmdLoopback::TearDown();
  }
  m68k_reg_file saved_regs{};
};

// Pulls the raw JSON text of the first `"key":` value out of a reply without parsing it, or
// returns "<absent>". Searching with the closing quote and colon means "unique" does not match
// "unique_count".
std::string field(const std::string& reply, const std::string& key) {
  const size_t at = reply.find("\"" + key + "\":");
  if (at == std::string::npos) return "<absent>";
  // Skips the key, its two quotes and the colon. For key "ok" found at position 10, the value
  // starts at 15.
  size_t from = at + key.size() + 3;
  size_t to = from;
  // A string value keeps both of its quotes, which is why size checks elsewhere add 2 to the hex
  // digit count. An array keeps its brackets, and any other value runs up to the next comma or
  // closing brace.
  if (reply[from] == '"') to = reply.find('"', from + 1) + 1;
  else if (reply[from] == '[') to = reply.find(']', from) + 1;
  else
    while (to < reply.size() && reply[to] != ',' && reply[to] != '}') ++to;
  return reply.substr(from, to - from);
}

// Each row pairs a request with its exact reply. The first row shows that a numeric addr counts as
// missing, because only hex strings are accepted. The VRAM rows fail at 0xFFF0+17 = 0x10001 and at
// 0xFFFFFFFF+1, so a sum past 64KB does not wrap into range. The Z80 rows fail at 8190+3 = 8193,
// and negative addr, len, offset or size are refused with the same range message.
TEST_F(Views, RequestErrorsAndLimits) {
  struct row {
    const char* request;
    const char* reply;
  };
  const row rows[] = {
      {R"({"id":1,"cmd":"read_memory","addr":16711680})", R"({"id":1,"ok":false,"error":"missing addr"})"},
      {R"({"id":1,"cmd":"read_memory","addr":"FF0000","size":0})",
       R"({"id":1,"ok":false,"error":"size must be 1-4096"})"},
      {R"({"id":1,"cmd":"read_memory","addr":"FF0000","size":4097})",
       R"({"id":1,"ok":false,"error":"size must be 1-4096"})"},
      {R"({"id":2,"cmd":"read_ram","size":2})", R"({"id":2,"ok":false,"error":"missing addr"})"},
      {R"({"id":3,"cmd":"read_vram","addr":"FFF0","size":17})",
       R"({"id":3,"ok":false,"error":"addr+size exceeds 64KB VRAM"})"},
      {R"({"id":3,"cmd":"read_vram","addr":"FFFFFFFF","size":1})",
       R"({"id":3,"ok":false,"error":"addr+size exceeds 64KB VRAM"})"},
      {R"({"id":4,"cmd":"write_memory","hex":"00"})", R"({"id":4,"ok":false,"error":"missing addr"})"},
      {R"({"id":4,"cmd":"write_memory","addr":"FF0000"})", R"({"id":4,"ok":false,"error":"missing hex data"})"},
      {R"({"id":5,"cmd":"dump_vram","offset":-1})", R"({"id":5,"ok":false,"error":"offset+size exceeds 64KB VRAM"})"},
      {R"({"id":5,"cmd":"dump_vram","size":-5})", R"({"id":5,"ok":false,"error":"offset+size exceeds 64KB VRAM"})"},
      {R"({"id":5,"cmd":"dump_vram","offset":65535,"size":2})",
       R"({"id":5,"ok":false,"error":"offset+size exceeds 64KB VRAM"})"},
      {R"({"id":5,"cmd":"dump_vram","path":"nonexistent-dir/x.bin","size":1})",
       R"({"id":5,"ok":false,"error":"cannot open file"})"},
      {R"({"id":6,"cmd":"read_z80_ram","addr":8190,"len":3})",
       R"({"id":6,"ok":false,"error":"addr/len out of Z80 RAM range"})"},
      {R"({"id":6,"cmd":"read_z80_ram","addr":-1})", R"({"id":6,"ok":false,"error":"addr/len out of Z80 RAM range"})"},
      {R"({"id":6,"cmd":"read_z80_ram","len":-1})", R"({"id":6,"ok":false,"error":"addr/len out of Z80 RAM range"})"},
      {R"({"id":7,"cmd":"crash_trail"})", R"({"id":7,"ok":true,"total":0,"blocks":[]})"},
  };
  // Streaming the request names the failing row in the test output.
  for (const row& r : rows) EXPECT_EQ(ask(r.request), r.reply) << r.request;
}

TEST_F(Views, ReadsOfMemoriesAndTheirAddresses) {
  // Fills the first four bytes of work RAM, which read back as the uppercase hex "DEADBE0F".
  work_ram[0] = 0xDE;
  work_ram[1] = 0xAD;
  work_ram[2] = 0xbe;
  work_ram[3] = 0x0F;
  // The last byte of work RAM. read_ram at FFFFFF is shown as 0xFFFF, and a 2-byte read takes
  // 0xFFFF and then wraps to 0x0000, giving "5ADE".
  work_ram[0xFFFF] = 0x5A;
  // Fills the last 16 VRAM bytes, so a read ending exactly at 64KB succeeds while the 17-byte read
  // in RequestErrorsAndLimits is refused.
  for (u32 k = 0; k < 16; ++k) machine.vdp.vram[0xFFF0 + k] = u8(0xA0 + k);
  // Sets the last two Z80 RAM bytes, so a read ending exactly at 8192 is accepted. Its data comes
  // back in lowercase hex, unlike the other memory reads.
  machine.bus.z80_ram[8190] = 0x12;
  machine.bus.z80_ram[8191] = 0xAB;
  EXPECT_EQ(ask(R"({"id":1,"cmd":"read_memory","addr":"0xFF0000","size":4})"),
            R"({"id":1,"ok":true,"addr":"0xFF0000","size":4,"hex":"DEADBE0F"})");
  // The address wraps at 24 bits for display and reads.
  EXPECT_EQ(field(ask(R"({"id":1,"cmd":"read_memory","addr":"12FF0001"})"), "addr"), "\"0xFF0001\"");
  EXPECT_EQ(ask(R"({"id":2,"cmd":"read_ram","addr":"FFFFFF","size":2})"),
            R"({"id":2,"ok":true,"addr":"0xFFFF","size":2,"hex":"5ADE"})");
  EXPECT_EQ(ask(R"({"id":3,"cmd":"read_vram","addr":"FFF0","size":16})"),
            R"({"id":3,"ok":true,"addr":"0xFFF0","size":16,"hex":"A0A1A2A3A4A5A6A7A8A9AAABACADAEAF"})");
  EXPECT_EQ(ask(R"({"id":4,"cmd":"read_z80_ram","addr":8190,"len":2})"),
            R"({"id":4,"ok":true,"addr":8190,"len":2,"data":"12ab"})");
  // An empty read starting at 8192 passes the range check and returns an empty data string.
  EXPECT_EQ(ask(R"({"id":4,"cmd":"read_z80_ram","addr":8192,"len":0})"),
            R"({"id":4,"ok":true,"addr":8192,"len":0,"data":""})");
  // A full-size read fits the reply.
  const std::string big = ask(R"({"id":5,"cmd":"read_memory","addr":"FF0000","size":4096})");
  // 4096 bytes give 8192 hex digits, plus the two quotes kept by field.
  EXPECT_EQ(field(big, "hex").size(), 2u + 8192u);
}

TEST_F(Views, CramAndVsram) {
  // Each CRAM entry prints as four hex digits, so entries 0, 2, 4, 6 open the string as
  // "0000000200040006", and 64 entries give 256 digits.
  for (u32 k = 0; k < 64; ++k) machine.vdp.cram[k] = u16(k * 2);
  for (u32 k = 0; k < 40; ++k) machine.vdp.vsram[k] = u16(k + 100);
  const std::string cram = ask(R"({"id":1,"cmd":"read_cram"})");
  EXPECT_EQ(cram.rfind(R"({"id":1,"ok":true,"entries":64,"hex":"0000000200040006)", 0), 0u) << cram;
  EXPECT_EQ(field(cram, "hex").size(), 2u + 256u);
  const std::string vsram = ask(R"({"id":2,"cmd":"read_vsram"})");
  // read_vsram answers with a decimal array of 64 entries. The first 40 hold k+100 and the rest
  // are expected to be 0.
  std::string want = R"({"id":2,"ok":true,"vsram":[)";
  for (u32 k = 0; k < 64; ++k) {
    if (k) want += ',';
    want += std::to_string(k < 40 ? k + 100 : 0);
  }
  EXPECT_EQ(vsram, want + "]}");
}

// Only complete hex pairs are written. "0102a" writes 2 bytes and leaves 0x12 zero, and "1234567"
// writes 12 34 56 and leaves 0x23 zero.
TEST_F(Views, WriteMemoryUsesCompletePairs) {
  EXPECT_EQ(ask(R"({"id":1,"cmd":"write_memory","addr":"FF0010","hex":"0102a"})"),
            R"({"id":1,"ok":true,"bytes_written":2})");
  EXPECT_EQ(ask(R"({"id":1,"cmd":"write_memory","addr":"FF0020","hex":"1234567"})"),
            R"({"id":1,"ok":true,"bytes_written":3})");
  // A non-hex second character leaves the first digit; two non-hex give 0.
  work_ram[0x32] = 0xEE;
  EXPECT_EQ(ask(R"({"id":1,"cmd":"write_memory","addr":"FF0030","hex":"7zAbzz"})"),
            R"({"id":1,"ok":true,"bytes_written":3})");
  EXPECT_EQ(work_ram[0x10], 0x01);
  EXPECT_EQ(work_ram[0x11], 0x02);
  EXPECT_EQ(work_ram[0x12], 0x00);
  EXPECT_EQ(work_ram[0x20], 0x12);
  EXPECT_EQ(work_ram[0x22], 0x56);
  EXPECT_EQ(work_ram[0x23], 0x00);
  EXPECT_EQ(work_ram[0x30], 0x07);
  EXPECT_EQ(work_ram[0x31], 0xAB);
  EXPECT_EQ(work_ram[0x32], 0x00);
  // Z80 RAM through the 68000 window.
  ask(R"({"id":2,"cmd":"write_memory","addr":"A00005","hex":"C3"})");
  EXPECT_EQ(machine.bus.z80_ram[5], 0xC3);
}

// Registers come back as decimal numbers, followed by the SR flag bits split out.
TEST_F(Views, RegistersAndCounters) {
  for (int k = 0; k < 8; ++k) {
    m68k_regs.d[k] = u32(k + 1);
    m68k_regs.a[k] = u32(0x100 + k);
  }
  // 0xFFFE00 prints as 16776704 and PC 0x1234 as 4660.
  m68k_regs.a[7] = 0xFFFE00;
  m68k_regs.pc = 0x1234;
  m68k_regs.usp = 77;
  // 0x2715 prints as 10005. The low byte 0x15 sets bits 0, 2 and 4 (C, Z, X), 0x0700 gives imask
  // 7, and 0x2000 gives S.
  m68k_regs.sr = 0x2715;  // S, mask 7, X, Z, C
  EXPECT_EQ(ask(R"({"id":1,"cmd":"get_registers"})"),
            R"({"id":1,"ok":true,"D0":1,"D1":2,"D2":3,"D3":4,"D4":5,"D5":6,"D6":7,"D7":8,"A0":256,"A1":257,)"
            R"("A2":258,"A3":259,"A4":260,"A5":261,"A6":262,"A7":16776704,"PC":4660,"SR":10005,"USP":77,)"
            R"("C":1,"V":0,"Z":1,"N":0,"X":1,"S":1,"imask":7})");
  // These counters are globals shared with other tests, so they are saved here and put back at the
  // end.
  const u32 accum = cycle_accum, threshold = cycle_threshold;
  const u64 frames = frame_count;
  cycle_accum = 5;
  cycle_threshold = 109312;
  // A value above 32 bits shows that frame_count is printed at full 64-bit width.
  frame_count = 5000000000ULL;
  EXPECT_EQ(ask(R"({"id":2,"cmd":"vblank_info"})"),
            R"({"id":2,"ok":true,"cycle_accum":5,"threshold":109312,"imask":7,"frame_count":5000000000})");
  cycle_accum = accum;
  cycle_threshold = threshold;
  frame_count = frames;
}

// vdp_state derives the table bases and modes from the raw registers set below.
TEST_F(Views, VdpViewAndIncludeList) {
  u8* r = machine.vdp.regs;
  std::memset(r, 0, 24);
  r[0] = 0x14;
  r[1] = 0x7C;  // display, vint, dma, v30
  // Reg 2 = 0x30 gives plane A at 0x30<<10 = 0xC000 = 49152. Reg 4 = 7 gives plane B at 7<<13 =
  // 0xE000, and reg 3 = 0x2C gives the window at 0x2C<<10 = 45056.
  r[2] = 0x30;
  r[3] = 0x2C;
  r[4] = 0x07;
  // Reg 5 = 0x6C gives the sprite table at 0x6C<<9 = 0xD800 = 55296, and reg 13 = 0x3F gives
  // hscroll at 0x3F<<10 = 64512.
  r[5] = 0x6C;
  r[7] = 0x3F;
  r[10] = 0xDF;
  r[11] = 0x07;
  // Reg 11 = 7 gives hscroll_mask 3 and vscroll_mode 1. Reg 16 = 0x31 gives a 64-cell width
  // (plane_w_shift 6) and a 128-cell height (plane_h_mask 127).
  r[12] = 0x89;  // h40, shadow/highlight
  r[13] = 0x3F;
  r[15] = 2;
  r[16] = 0x31;
  // Regs 19 and 20 form dma_len 0x1234 = 4660. Regs 21, 22 and the low seven bits of reg 23 form
  // dma_src 0x523456 = 5387350, and the top two bits of 0xD2 give dma_mode 3.
  r[19] = 0x34;
  r[20] = 0x12;
  r[21] = 0x56;
  r[22] = 0x34;
  r[23] = 0xD2;
  machine.vdp.access_addr = 0xC000;
  machine.vdp.access_code = 3;
  machine.vdp.in_vblank = 1;
  const std::string plain = ask(R"({"id":1,"cmd":"vdp_state"})");
  EXPECT_EQ(plain, R"({"id":1,"ok":true,"vdp":{"plane_a":49152,"plane_b":57344,"window":45056,"sprite_table":55296,)"
                   R"("hscroll":64512,"access_addr":49152,"access_code":3,"increment":2,"display":1,"vint":1,"hint":1,)"
                   R"("h40":1,"v30":1,"shadow_hl":1,"bg_color":63,"hint_int":223,"plane_w_shift":6,"plane_h_mask":127,)"
                   R"("hscroll_mask":3,"vscroll_mode":1,"in_vblank":1,"dma":1,"dma_mode":3,"dma_len":4660,)"
                   R"("dma_src":5387350}})");
  // Sections come out in a fixed order, VRAM before CRAM, whatever order the include list uses.
  // VRAM is one hex string of 65536 bytes, and VSRAM, which was not asked for, is left out.
  const std::string both = ask(R"({"id":2,"cmd":"vdp_state","include":"cram,vram"})");
  const size_t v = both.find("\"vram\":\""), c = both.find("\"cram\":[");
  ASSERT_NE(v, std::string::npos);
  ASSERT_NE(c, std::string::npos);
  EXPECT_LT(v, c);
  EXPECT_EQ(field(both, "vram").size(), 2u + 131072u);
  EXPECT_EQ(both.find("\"vsram\""), std::string::npos);
  // Include names must match exactly. " cram" with its leading space and "vram2" select nothing,
  // while "vram" and "vsram" still work.
  const std::string blank = ask(R"({"id":3,"cmd":"vdp_state","include":"vram, cram,vram2,vsram"})");
  EXPECT_NE(blank.find("\"vram\":\""), std::string::npos);
  EXPECT_EQ(blank.find("\"cram\""), std::string::npos);
  EXPECT_NE(blank.find("\"vsram\":["), std::string::npos);
}

// F is reported as the standard flag byte: S|C gives 129. IX and IY are split into halves, for
// example IXH 0x12 = 18 and IYL 0xCD = 205.
TEST_F(Views, Z80ViewReversesTheLiveFlags) {
  z80_state& z = machine.z80;
  z.a = 1;
  z.flags = Z80_FLAG_S | Z80_FLAG_C;  // standard F: S 0x80, C 0x01
  z.f_ = 0x44;
  z.ix = 0x1234;
  z.iy = 0xABCD;
  z.sp = 0x1FF0;
  z.pc = 0x0100;
  z.state = Z80_IFF1 | Z80_INT_PENDING;
  machine.bus.z80_busreq = 1;
  // A cleared reset_off is reported as reset_held 1.
  machine.bus.z80_reset_off = 0;
  // 0x3FF is reported as bank 511, that is, within 9 bits.
  machine.bus.z80_bank = 0x3FF;
  machine.bus.z80_ram[0] = 0xF3;
  const std::string s = ask(R"({"id":1,"cmd":"z80_state","include_ram":true})");
  EXPECT_EQ(s.find("\"ram\""), std::string::npos);  // only a number selects the RAM
  EXPECT_EQ(field(s, "F"), "129");
  EXPECT_EQ(field(s, "Fp"), "68");
  EXPECT_EQ(field(s, "IXH"), "18");
  EXPECT_EQ(field(s, "IYL"), "205");
  EXPECT_EQ(field(s, "iff"), "1");
  EXPECT_EQ(field(s, "irq_pending"), "1");
  EXPECT_EQ(field(s, "reset_held"), "1");
  EXPECT_EQ(field(s, "bank"), "511");
  EXPECT_EQ(s.rfind(R"({"id":1,"ok":true,"z80":{"A":1,"F":129,)", 0), 0u);
  // The RAM comes as 8192 bytes of lowercase hex, the last field of the z80 object.
  const std::string ram = ask(R"({"id":2,"cmd":"z80_state","include_ram":1})");
  EXPECT_EQ(field(ram, "ram").size(), 2u + 16384u);
  EXPECT_EQ(field(ram, "ram").substr(0, 3), "\"f3");
  EXPECT_EQ(ram.substr(ram.size() - 3), "\"}}");
}

// Fills ten ring entries through the event mask and bumps vdp_event_seq after each, so seq_end
// reads 110.
TEST_F(Views, VdpEventsWindowKindAndLimit) {
  const u32 saved_seq = vdp_event_seq;
  // Sequence numbers 100..109; even ones are register writes, odd ones data writes.
  vdp_event_seq = 100;
  for (u32 j = 100; j < 110; ++j) {
    vdp_event& e = vdp_event_log[j & VDP_EVENT_MASK];
    std::memset(&e, 0, sizeof e);
    e.seq = j;
    e.kind = (j & 1) ? VDP_EV_DATA : VDP_EV_REGISTER;
    e.value = u16(j);
    vdp_event_seq = j + 1;
  }
  vdp_event_log[105 & VDP_EVENT_MASK].seq = 7;  // stale entry: not counted
  vdp_event_log[0].seq = 0xFFFFFFFF;            // nor is anything below 100
  // Kind 3 matches the odd, data-write sequences 101 to 109 except the stale 105, giving 4. A
  // count of 0 still emits one event, the newest (109).
  const std::string one = ask(R"({"id":1,"cmd":"vdp_events","count":0,"kind":3})");
  EXPECT_EQ(one, R"({"id":1,"ok":true,"seq_end":110,"matches":4,"events":[{"seq":109,"kind":3,"code":0,"reason":0,)"
                 R"("vbl":0,"line":0,"addr":0,"value":109,"inc":0,"len":0,"src":0}],"emitted":1})");
  // Without a kind filter, 9 entries match. A count of 3 emits the newest three, oldest first,
  // starting at 107.
  const std::string all = ask(R"({"id":2,"cmd":"vdp_events","count":3})");
  EXPECT_EQ(field(all, "matches"), "9");
  EXPECT_EQ(field(all, "emitted"), "3");
  EXPECT_NE(all.find("\"events\":[{\"seq\":107,"), std::string::npos);
  vdp_event_seq = saved_seq;
}

// A six-button pad with Up and Start, after one TH edge. The probe reports both raw phases and the
// work-RAM button bytes, and the port latch, TH level and edge count must be the same afterwards,
// so probing does not advance the pad sequence.
TEST_F(Views, JoypadProbeLeavesThePortUntouched) {
  machine_set_pad_six_button(0, 1);
  machine_set_pad(0, 0x81);  // Up and Start
  glue_poke8(0xA10003, 0x40);
  glue_poke8(0xA10003, 0x00);  // one falling TH edge: step 1 of the six-button sequence
  const u8 latch = machine.bus.io_data[0], th = machine.bus.pad_th_level[0], edges = machine.bus.pad_th_count[0];
  ASSERT_EQ(edges, 1);
  work_ram[0xF604] = 0x81;
  work_ram[0xF605] = 0x80;
  EXPECT_EQ(ask(R"({"id":1,"cmd":"read_joypad_port"})"),
            R"({"id":1,"ok":true,"phase0_raw":"0x12","phase1_raw":"0x7E","combined":"0x7E","buttons":"0x81",)"
            R"("F604_held":"0x81","F605_press":"0x80"})");
  EXPECT_EQ(machine.bus.io_data[0], latch);
  EXPECT_EQ(machine.bus.pad_th_level[0], th);
  EXPECT_EQ(machine.bus.pad_th_count[0], edges);
  // Pad mode is machine state shared by later tests, so it goes back to three-button.
  machine_set_pad_six_button(0, 0);
}

TEST_F(Views, DumpVramWritesTheRange) {
  // The dump lands in the current directory, not beside the executable.
  char dir[] = "/tmp/views_test_XXXXXX";
  char home[] = "/tmp/views_home_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ASSERT_NE(mkdtemp(home), nullptr);
  // exe_dir is a global. Pointing it at `dir` lets the final rmdir prove that nothing was written
  // beside the executable.
  char saved_exe_dir[sizeof exe_dir];
  std::memcpy(saved_exe_dir, exe_dir, sizeof saved_exe_dir);
  exe_dir_set_from_path((std::string(dir) + "/runner").c_str());
  const std::string path = std::string(home) + "/v.bin";
  machine.vdp.vram[65535] = 0x77;
  {
    const scoped_cwd in_home(home);
    // The path is echoed as given, relative to the current directory.
    EXPECT_EQ(ask(R"({"id":1,"cmd":"dump_vram","path":"v.bin","offset":65535,"size":1})"),
              R"({"id":1,"ok":true,"path":"v.bin","offset":65535,"size":1})");
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    u8 buf[4];
    // Asking for 4 bytes and getting 1 shows the file holds exactly `size` bytes.
    EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 1u);
    EXPECT_EQ(buf[0], 0x77);
    std::fclose(f);
    // A dump replaces only a dump of its own size; a size of 0 writes an
    // empty file.
    EXPECT_EQ(ask(R"({"id":2,"cmd":"dump_vram","path":"v.bin","size":0})"),
              R"({"id":2,"ok":false,"error":"path names an existing file of another kind"})");
    // A new name with size 0 succeeds and leaves an empty file, which is then removed.
    EXPECT_EQ(field(ask(R"({"id":3,"cmd":"dump_vram","path":"v0.bin","size":0})"), "ok"), "true");
    f = std::fopen((std::string(home) + "/v0.bin").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 0u);
    std::fclose(f);
    std::remove((std::string(home) + "/v0.bin").c_str());
  }
  std::memcpy(exe_dir, saved_exe_dir, sizeof saved_exe_dir);
  std::remove(path.c_str());
  // rmdir only succeeds on an empty directory.
  EXPECT_EQ(rmdir(dir), 0) << "nothing lands beside the executable";
  rmdir(home);
}

// Miss addresses come back in decimal: 0x1000 = 4096 and 0x2000 = 8192. The saved globals are
// restored after the check.
TEST_F(Views, MissesAndIoLog) {
  const u32 saved_count = logged_miss_count, saved_addr = last_miss_addr;
  const u64 saved_frame = last_miss_frame;
  logged_miss_count = 2;
  logged_misses[0] = 0x1000;
  logged_misses[1] = 0x2000;
  last_miss_addr = 0x2000;
  last_miss_frame = 9;
  const std::string info = ask(R"({"id":1,"cmd":"dispatch_miss_info"})");
  EXPECT_EQ(field(info, "unique_count"), "2");
  EXPECT_EQ(field(info, "last_addr"), "8192");
  EXPECT_EQ(field(info, "last_frame"), "9");
  EXPECT_EQ(field(info, "unique"), "[4096,8192]");
  logged_miss_count = saved_count;
  last_miss_addr = saved_addr;
  last_miss_frame = saved_frame;

  io_log_lines = 17;
  // A boolean enable is ignored. The log stays off, and the existing line count of 17 is still
  // reported.
  EXPECT_EQ(ask(R"({"id":2,"cmd":"io_log","enable":true})"), R"({"id":2,"ok":true,"enabled":0,"logged":17})");
  // Any nonzero number switches the log on and resets the logged count to 0.
  EXPECT_EQ(ask(R"({"id":2,"cmd":"io_log","enable":5})"), R"({"id":2,"ok":true,"enabled":1,"logged":0})");
  EXPECT_EQ(io_log_enabled, 1u);
  EXPECT_EQ(ask(R"({"id":2,"cmd":"io_log","enable":0})"), R"({"id":2,"ok":true,"enabled":0,"logged":0})");
}

}  // namespace
