// Runs single-instruction 68000 vector files (*.json.bin) through the
// decoder and the interpreter's executor on a flat 16 MiB memory, and
// compares registers, SR, the next PC and the bytes written.
//
//   m68k_vectors [-v] DIR...
//
// Prints one line per instruction family, the skipped vectors by reason,
// and a last line "N passed, N failed". Exit code 0 when nothing failed.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/glue_state.h"
#include "core/m68k_decode.h"
#include "core/m68k_interp.h"
#include "core/m68k_interp_bus.h"
#include "core/m68k_interp_internal.h"
#include "tests/core/m68k_vector_file.h"

// The state the interpreter's flat build needs: the register file, the flat
// memory, and the decode cache's slots (which the handlers of single
// instructions name but never hand over to).
m68k_reg_file m68k_regs;
m68k_flat_bus m68k_flat;
constinit m68k_cache_table m68k_cache = {};

namespace {

using namespace m68k_vector_file;

void put_word(u32 a, u16 w) {
  m68k_flat.mem[a & 0xFFFFFF] = static_cast<u8>(w >> 8);
  m68k_flat.mem[(a + 1) & 0xFFFFFF] = static_cast<u8>(w);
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
  const m68k_decoder* dec = m68k_interp_decoder();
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
        m68k_flat.write_count = 0;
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
          const i32 status = m68k_interp_execute(&in, &next);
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
              const u8 hi = m68k_flat.mem[a & 0xFFFFFF], lo = m68k_flat.mem[(a + 1) & 0xFFFFFF];
              if (hi != (w >> 8) || lo != (w & 0xFF)) {
                std::snprintf(buf, sizeof buf, " [%06X]=%02X%02X want %04X", a & 0xFFFFFF, hi, lo, w);
                why += buf;
              }
            }
            const u32 nw = std::min<u32>(m68k_flat.write_count, 256);
            for (u32 i = 0; i < nw; i++) {
              const u32 a = m68k_flat.write_log[i];
              bool listed = false;
              for (const auto& [fa, w] : fs.ram) {
                if ((fa & 0xFFFFFF) == a || ((fa + 1) & 0xFFFFFF) == a) listed = true;
              }
              if (!listed) {
                std::snprintf(buf, sizeof buf, " wrote [%06X] unexpectedly", a);
                why += buf;
              }
            }
            if (m68k_flat.write_count > 256) why += " too many writes";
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
        for (u32 i = 0; i < std::min<u32>(m68k_flat.write_count, 256); i++) m68k_flat.mem[m68k_flat.write_log[i]] = 0;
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
