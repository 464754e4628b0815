// Checks the co-simulation test's reference charges against the total cycle
// counts of the single-instruction 68000 vectors (a microcoded model of the
// chip): every vector whose instruction the reference times must take the
// vector's count.
//
//   cosim_timing_vectors [-v] DIR
//
// Prints per instruction family how many vectors agree, differ and were
// skipped, the skip reasons, and a last line "N agree, M differ". The charge
// translated code books equals the chip's time except where its scheme fixes
// a count (every Bcc, BRA and DBcc 10, DIVU 140 + EA, MULU 54 + EA, a byte
// shifted by a register count 14); vectors where the two differ are checked
// with the chip's time and counted apart as "scheme's own figure". Exit code
// 0 when nothing differs.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/m68k_decode.h"
#include "core/m68k_regs.h"
#include "tests/core/m68k_vector_file.h"
#include "tests/game/cosim_timing.h"

namespace {

using namespace m68k_vector_file;

u8 memory[0x1000000];

u8 fetch(u32 a, void*) { return memory[a & 0xFFFFFF]; }

void put_word(u32 a, u16 w) {
  memory[a & 0xFFFFFF] = u8(w >> 8);
  memory[(a + 1) & 0xFFFFFF] = u8(w);
}

// The word a MULU, MULS or DIVU reads from memory, for the chip's
// data-dependent time: found at the address its EA names in the initial RAM.
bool word_operand(const m68k_insn& in, const m68k_reg_file& r, u32* value) {
  const u32 ea = u32(in.ea) & 63, mode = ea >> 3, reg = ea & 7;
  u32 a;
  switch (mode) {
    case 2:
    case 3: a = r.a[reg]; break;
    case 4: a = r.a[reg] - 2; break;
    case 5: a = r.a[reg] + u32(i16(in.words[1])); break;
    case 6: {
      const u16 x = in.words[1];
      const u32 xr = (x & 0x8000) ? r.a[(x >> 12) & 7] : r.d[(x >> 12) & 7];
      a = r.a[reg] + u32(i8(u8(x))) + ((x & 0x800) ? xr : u32(i16(u16(xr))));
      break;
    }
    case 7:
      switch (reg) {
        case 0: a = u32(i16(in.words[1])); break;
        case 1: a = (u32(in.words[1]) << 16) | in.words[2]; break;
        case 2: a = u32(in.pc) + 2 + u32(i16(in.words[1])); break;
        default: return false;
      }
      break;
    default: return false;
  }
  *value = u32(memory[a & 0xFFFFFF]) << 8 | memory[(a + 1) & 0xFFFFFF];
  return true;
}

struct family_count {
  u32 agree = 0, differ = 0, skipped = 0, own_figure = 0;
};

}  // namespace

int main(int argc, char** argv) {
  bool verbose = false;
  std::string dir;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "-v") == 0) {
      verbose = true;
    } else {
      dir = argv[i];
    }
  }
  if (dir.empty()) {
    std::fprintf(stderr, "usage: cosim_timing_vectors [-v] DIR\n");
    return 2;
  }
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.size() > 9 && n.compare(n.size() - 9, 9, ".json.bin") == 0) names.push_back(n);
    }
    closedir(d);
  }
  if (names.empty()) {
    std::fprintf(stderr, "no vector files in %s\n", dir.c_str());
    return 2;
  }
  std::sort(names.begin(), names.end());
  const m68k_decoder dec{nullptr, 0, fetch, nullptr};
  u32 agree = 0, differ = 0, own_figure = 0, bad_files = 0;
  std::map<std::string, u32> skip_reasons;
  for (const std::string& n : names) {
    std::vector<vec_record> recs;
    std::string err;
    if (!read_file(dir + "/" + n, recs, err)) {
      std::fprintf(stderr, "%s: unreadable vector file (%s)\n", n.c_str(), err.c_str());
      bad_files++;
      continue;
    }
    const std::string family = n.substr(0, n.size() - 9);
    family_count fc;
    u32 shown = 0;
    for (const vec_record& rec : recs) {
      const vec_state& is = rec.initial;
      const u32 pc = (is.r[R_PC] - 4) & 0xFFFFFF;
      for (const auto& [a, w] : is.ram) put_word(a, w);
      put_word(pc, u16(is.prefetch[0]));
      put_word(pc + 2, u16(is.prefetch[1]));
      m68k_reg_file regs{};
      for (int i = 0; i < 8; i++) regs.d[i] = is.r[i];
      for (int i = 0; i < 7; i++) regs.a[i] = is.r[8 + i];
      const bool super = (is.r[R_SR] & 0x2000) != 0;
      regs.a[7] = super ? is.r[R_SSP] : is.r[R_USP];
      regs.sr = u16(is.r[R_SR]);
      m68k_insn in;
      m68k_decode(&dec, pc, &in);

      std::string skip;
      cosim_timing_input input;
      input.regs = &regs;
      if (in.kind == M68K_MULU || in.kind == M68K_MULS || in.kind == M68K_DIVU)
        input.has_operand = word_operand(in, regs, &input.operand);
      const i32 chip = cosim_manual_cycles(in, input, COSIM_TIMING_CHIP);
      const i32 charged = cosim_manual_cycles(in, input, COSIM_TIMING_TRANSLATED);
      if (rec.address_error) {
        skip = "address error";
      } else if (!super && is_privileged(in)) {
        skip = "privilege violation";
      } else if (rec.exception) {
        skip = "exception taken";
      } else if (chip < 0) {
        skip = "not timed by the reference";
      }
      if (!skip.empty()) {
        fc.skipped++;
        skip_reasons[skip]++;
      } else if (u32(chip) != rec.cycles) {
        fc.differ++;
        if (verbose || shown < 3) {
          std::fprintf(stderr, "DIFFER %s: %s: reference %d, vector %u\n", family.c_str(), rec.name.c_str(), chip,
                       rec.cycles);
          shown++;
        }
      } else if (charged != chip) {
        fc.own_figure++;
      } else {
        fc.agree++;
      }
      for (const auto& [a, w] : is.ram) put_word(a, 0);
      put_word(pc, 0);
      put_word(pc + 2, 0);
    }
    std::printf("%-12s %3u agree, %u differ, %u scheme's own figure (chip time agrees), %u skipped\n", family.c_str(),
                fc.agree, fc.differ, fc.own_figure, fc.skipped);
    agree += fc.agree;
    differ += fc.differ;
    own_figure += fc.own_figure;
  }
  for (const auto& [reason, count] : skip_reasons) std::printf("skipped %u: %s\n", count, reason.c_str());
  std::printf("%u with the scheme's own figure (the chip's time agrees with the vector)\n", own_figure);
  std::printf("%u agree, %u differ\n", agree, differ);
  return (differ != 0 || bad_files != 0) ? 1 : 0;
}
