// Runs single-instruction 68000 vector files (*.json.bin) through the
// decoder and the interpreter's executor on a flat 16 MiB memory, and
// compares registers, SR, the next PC and the bytes written.
//
//   m68k_vectors [-v] DIR...
//
// Prints one line per instruction family, the skipped vectors by reason,
// and a last line "N passed, N failed". Exit code 0 when nothing failed.
//
// The interpreter is the runner's own, on the runner's bus: the flat memory
// answers through the bus's test hooks (see use_flat_memory).
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/glue_bus.h"
#include "core/glue_state.h"
#include "core/m68k_decode.h"
#include "core/m68k_interp.h"
#include "core/m68k_regs.h"
#include "machine/bus.h"
#include "machine/machine_state.h"
#include "tests/core/m68k_vector_file.h"

namespace {

using namespace m68k_vector_file;

// The memory of the vectors, and the addresses of the bytes written, in
// order (the runner resets the count).
struct flat_memory {
  u8 mem[0x1000000];
  u32 write_log[256];
  u32 write_count;
};
flat_memory flat;

u16 read_flat(u32 a, u16) { return static_cast<u16>(flat.mem[a] << 8 | flat.mem[(a + 1) & 0xFFFFFF]); }

void write_flat(u32 a, u32 value, u32) {
  flat.mem[a] = static_cast<u8>(value);
  if (flat.write_count < 256) flat.write_log[flat.write_count] = a;
  flat.write_count++;
}

// Every access of the interpreter reaches the flat memory: a battery RAM
// window over all 16 MiB sends each read past the bus's inline work RAM and
// ROM paths to its full decoder (the window comes first in the decode
// order), whose read hook answers from the flat memory; the write-watch hook
// sees every byte written, before the bus does, and writes it there. What the
// bus itself does with a write (no VDP is attached) is never read back, but
// for a write to $A130F0/$A130F1, which can switch the window off (each vector
// starts with it on again). Outside a slice the two Z80 mailbox bytes read
// as 0 before the bus is asked: no vector reads them. Both hooks also keep
// the interpreter's accesses off its quick path.
void use_flat_memory() {
  bus_init(&machine.bus, nullptr);
  bus_state& bus = machine.bus;
  bus.sram_start = 0;
  bus.sram_end = 0xFFFFFF;
  bus.sram_size = BUS_SRAM_MAX;
  bus.sram_present = 1;
  bus.sram_enabled = 1;
  bus_read_hook = read_flat;
  write_watch_hook = write_flat;
}

// The code bytes of the vectors, for the decoder.
u8 fetch_flat(u32 a, void*) { return flat.mem[a & 0xFFFFFF]; }

// m68k_interp_execute without the trap line the runner prints for each
// exception taken.
i32 execute_quietly(const m68k_insn* in, u32* next) {
  static const int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd < 0) return m68k_interp_execute(in, next);
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  if (saved < 0) return m68k_interp_execute(in, next);
  dup2(null_fd, STDERR_FILENO);
  const i32 status = m68k_interp_execute(in, next);
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  return status;
}

void put_word(u32 a, u16 w) {
  flat.mem[a & 0xFFFFFF] = static_cast<u8>(w >> 8);
  flat.mem[(a + 1) & 0xFFFFFF] = static_cast<u8>(w);
}

bool not_executed_kind(u32 kind) {
  switch (kind) {
    case M68K_INVALID:
    case M68K_STOP:
    case M68K_MOVEP:
    case M68K_MOVEC:
    case M68K_RESET:
    case M68K_ILLEGAL: return true;
    default: return false;
  }
}

struct family_count {
  u32 passed = 0, failed = 0, skipped = 0;
};

const char* reg_name(int i) {
  static const char* names[] = {"D0", "D1", "D2", "D3", "D4", "D5", "D6", "D7",
                                "A0", "A1", "A2", "A3", "A4", "A5", "A6", "A7"};
  return names[i];
}

}  // namespace

int main(int argc, char** argv) {
  bool verbose = false;
  std::vector<std::string> dirs;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "-v") == 0) {
      verbose = true;
    } else {
      dirs.emplace_back(argv[i]);
    }
  }
  if (dirs.empty()) {
    std::fprintf(stderr, "usage: m68k_vectors [-v] DIR...\n");
    return 2;
  }
  use_flat_memory();
  const m68k_decoder decoder = {nullptr, 0, fetch_flat, nullptr};
  const m68k_decoder* dec = &decoder;
  u32 passed = 0, failed = 0, files = 0;
  std::map<std::string, u32> skip_reasons;
  bool io_error = false;

  for (const std::string& dir : dirs) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) {
      std::fprintf(stderr, "cannot open directory %s\n", dir.c_str());
      io_error = true;
      continue;
    }
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.size() > 9 && n.compare(n.size() - 9, 9, ".json.bin") == 0) names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      std::vector<vec_record> recs;
      std::string err;
      if (!read_file(dir + "/" + n, recs, err)) {
        std::fprintf(stderr, "%s/%s: %s\n", dir.c_str(), n.c_str(), err.c_str());
        io_error = true;
        continue;
      }
      files++;
      const std::string family = n.substr(0, n.size() - 9);
      family_count fc;
      u32 shown = 0;
      for (const vec_record& rec : recs) {
        const vec_state& is = rec.initial;
        const vec_state& fs = rec.final;
        const bool super = (is.r[R_SR] & 0x2000) != 0;
        const u32 pc = (is.r[R_PC] - 4) & 0xFFFFFF;
        for (const auto& [a, w] : is.ram) put_word(a, w);
        put_word(pc, static_cast<u16>(is.prefetch[0]));
        put_word(pc + 2, static_cast<u16>(is.prefetch[1]));
        for (int i = 0; i < 8; i++) m68k_regs.d[i] = is.r[i];
        for (int i = 0; i < 7; i++) m68k_regs.a[i] = is.r[8 + i];
        m68k_regs.a[7] = super ? is.r[R_SSP] : is.r[R_USP];
        m68k_regs.usp = is.r[R_USP];
        m68k_regs.sr = static_cast<u16>(is.r[R_SR]);
        m68k_regs.pc = pc;
        flat.write_count = 0;
        glue_set_bus_watchdog_count(0);
        machine.bus.sram_enabled = 1;
        m68k_interp_unimpl = 0;
        m68k_interp_halt_pc = 0xFFFFFFFF;

        m68k_insn in;
        m68k_decode(dec, pc, &in);
        std::string skip;
        std::string why;
        if (rec.address_error) {
          skip = "address error";
        } else if (!super && is_privileged(in)) {
          skip = "privileged instruction in user mode";
        } else if (!super && (fs.r[R_SR] & 0x2000) != 0 && !not_executed_kind(in.kind)) {
          // An exception taken in user mode (only one sets S): the 68000
          // takes it on its supervisor stack; the runner has one stack and
          // ends the process on an exception in user mode.
          skip = "exception in user mode";
        } else {
          u32 next = 0;
          const i32 status = rec.exception ? execute_quietly(&in, &next) : m68k_interp_execute(&in, &next);
          if (not_executed_kind(in.kind)) {
            if (status != 1 || m68k_interp_halt_pc != pc || m68k_interp_halt_op != in.words[0]) {
              why = "expected status 1 with the halt PC at the opcode";
            } else {
              skip = "not executed by the interpreter (status 1)";
            }
          } else if (status != 0) {
            why = "status " + std::to_string(status);
          } else if (m68k_interp_unimpl) {
            why = "operand write not performed";
          } else {
            char buf[160];
            for (int i = 0; i < 8; i++) {
              if (m68k_regs.d[i] != fs.r[i]) {
                std::snprintf(buf, sizeof buf, " %s=%08X want %08X", reg_name(i), m68k_regs.d[i], fs.r[i]);
                why += buf;
              }
            }
            for (int i = 0; i < 7; i++) {
              if (m68k_regs.a[i] != fs.r[8 + i]) {
                std::snprintf(buf, sizeof buf, " %s=%08X want %08X", reg_name(8 + i), m68k_regs.a[i], fs.r[8 + i]);
                why += buf;
              }
            }
            const u32 want_sp = super ? fs.r[R_SSP] : fs.r[R_USP];
            if (m68k_regs.a[7] != want_sp) {
              std::snprintf(buf, sizeof buf, " A7=%08X want %08X", m68k_regs.a[7], want_sp);
              why += buf;
            }
            if (super && m68k_regs.usp != fs.r[R_USP]) {
              std::snprintf(buf, sizeof buf, " USP=%08X want %08X", m68k_regs.usp, fs.r[R_USP]);
              why += buf;
            }
            const u32 sr_mask = 0xA71F;
            if ((m68k_regs.sr & sr_mask) != (fs.r[R_SR] & sr_mask)) {
              std::snprintf(buf, sizeof buf, " SR=%04X want %04X", m68k_regs.sr, fs.r[R_SR] & 0xFFFF);
              why += buf;
            }
            if (((next + 4) & 0xFFFFFF) != (fs.r[R_PC] & 0xFFFFFF)) {
              std::snprintf(buf, sizeof buf, " PC=%06X want %06X", next & 0xFFFFFF, (fs.r[R_PC] - 4) & 0xFFFFFF);
              why += buf;
            }
            for (const auto& [a, w] : fs.ram) {
              const u8 hi = flat.mem[a & 0xFFFFFF], lo = flat.mem[(a + 1) & 0xFFFFFF];
              if (hi != (w >> 8) || lo != (w & 0xFF)) {
                std::snprintf(buf, sizeof buf, " [%06X]=%02X%02X want %04X", a & 0xFFFFFF, hi, lo, w);
                why += buf;
              }
            }
            const u32 nw = std::min<u32>(flat.write_count, 256);
            for (u32 i = 0; i < nw; i++) {
              const u32 a = flat.write_log[i];
              bool listed = false;
              for (const auto& [fa, w] : fs.ram) {
                if ((fa & 0xFFFFFF) == a || ((fa + 1) & 0xFFFFFF) == a) listed = true;
              }
              if (!listed) {
                std::snprintf(buf, sizeof buf, " wrote [%06X] unexpectedly", a);
                why += buf;
              }
            }
            if (flat.write_count > 256) why += " too many writes";
          }
        }
        if (!skip.empty()) {
          fc.skipped++;
          skip_reasons[skip]++;
        } else if (why.empty()) {
          fc.passed++;
        } else {
          fc.failed++;
          if (verbose || shown < 3) {
            std::fprintf(stderr, "FAIL %s: %s:%s\n", family.c_str(), rec.name.c_str(), why.c_str());
            shown++;
          }
        }
        // Return the memory to zero for the next vector.
        for (const auto& [a, w] : is.ram) put_word(a, 0);
        for (const auto& [a, w] : fs.ram) put_word(a, 0);
        put_word(pc, 0);
        put_word(pc + 2, 0);
        for (u32 i = 0; i < std::min<u32>(flat.write_count, 256); i++) flat.mem[flat.write_log[i]] = 0;
      }
      std::printf("%-16s %u passed, %u failed, %u skipped\n", family.c_str(), fc.passed, fc.failed, fc.skipped);
      passed += fc.passed;
      failed += fc.failed;
    }
  }
  for (const auto& [reason, count] : skip_reasons) std::printf("skipped %u: %s\n", count, reason.c_str());
  if (files == 0) {
    std::fprintf(stderr, "no vector files found\n");
    io_error = true;
  }
  std::printf("%u passed, %u failed\n", passed, failed);
  return (failed || io_error) ? 1 : 0;
}
