// Reader of the single-instruction 68000 vector files (*.json.bin, format in
// the test data's README), shared by the interpreter's vector runner and the
// co-simulation's timing check.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/types.h"
#include "core/m68k_decode.h"

namespace m68k_vector_file {

constexpr u32 FILE_MAGIC = 0x1A3F5D71;
constexpr u32 RECORD_MAGIC = 0xABC12367;
constexpr u32 NAME_MAGIC = 0x89ABCDEF;
constexpr u32 STATE_MAGIC = 0x01234567;
constexpr u32 TRANS_MAGIC = 0x456789AB;

// Register indices of a state after D0-D7 and A0-A6.
enum { R_USP = 15, R_SSP = 16, R_SR = 17, R_PC = 18 };

struct vec_state {
  u32 r[19];  // D0-D7, A0-A6, USP, SSP, SR, PC
  u32 prefetch[2];
  // {address, word}: the word's high byte lives at the address.
  std::vector<std::pair<u32, u16>> ram;
};

struct vec_record {
  std::string name;
  vec_state initial, final;
  u32 cycles = 0;              // the instruction's total cycle count
  bool address_error = false;  // a transaction raised an address error
  bool exception = false;      // a read of the vector table: an exception was taken
};

struct reader {
  const std::vector<u8>& b;
  size_t pos;
  bool ok = true;
  u32 u32le() {
    if (pos + 4 > b.size()) {
      ok = false;
      return 0;
    }
    const u32 v = static_cast<u32>(b[pos]) | (static_cast<u32>(b[pos + 1]) << 8) |
                  (static_cast<u32>(b[pos + 2]) << 16) | (static_cast<u32>(b[pos + 3]) << 24);
    pos += 4;
    return v;
  }
  u16 u16le() {
    if (pos + 2 > b.size()) {
      ok = false;
      return 0;
    }
    const u16 v = static_cast<u16>(b[pos] | (b[pos + 1] << 8));
    pos += 2;
    return v;
  }
  u8 byte() {
    if (pos + 1 > b.size()) {
      ok = false;
      return 0;
    }
    return b[pos++];
  }
};

inline bool read_state(reader& rd, vec_state& s) {
  const size_t start = rd.pos;
  const u32 size = rd.u32le();
  if (rd.u32le() != STATE_MAGIC) return false;
  for (u32& r : s.r) r = rd.u32le();
  s.prefetch[0] = rd.u32le();
  s.prefetch[1] = rd.u32le();
  const u32 n = rd.u32le();
  if (!rd.ok || n > 100000) return false;
  s.ram.reserve(n);
  for (u32 i = 0; i < n; i++) {
    const u32 a = rd.u32le();
    const u16 w = rd.u16le();
    s.ram.emplace_back(a, w);
  }
  rd.pos = start + size;
  return rd.ok;
}

// Reads every record of one file; false with a reason in `err` on a file
// that cannot be read or does not follow the format.
inline bool read_file(const std::string& path, std::vector<vec_record>& out, std::string& err) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    err = "cannot open";
    return false;
  }
  std::vector<u8> bytes;
  u8 buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(f);
  reader rd{bytes, 0};
  if (rd.u32le() != FILE_MAGIC) {
    err = "bad file magic";
    return false;
  }
  const u32 count = rd.u32le();
  for (u32 i = 0; i < count && rd.ok; i++) {
    const size_t start = rd.pos;
    const u32 size = rd.u32le();
    if (rd.u32le() != RECORD_MAGIC) {
      err = "bad record magic";
      return false;
    }
    vec_record rec;
    const size_t name_start = rd.pos;
    const u32 name_size = rd.u32le();
    if (rd.u32le() != NAME_MAGIC) {
      err = "bad name magic";
      return false;
    }
    const u32 len = rd.u32le();
    if (rd.pos + len > bytes.size()) {
      err = "truncated name";
      return false;
    }
    rec.name.assign(reinterpret_cast<const char*>(&bytes[rd.pos]), len);
    rd.pos = name_start + name_size;
    if (!read_state(rd, rec.initial) || !read_state(rd, rec.final)) {
      err = "bad state";
      return false;
    }
    rd.u32le();  // transaction block size
    if (rd.u32le() != TRANS_MAGIC) {
      err = "bad transaction magic";
      return false;
    }
    rec.cycles = rd.u32le();
    const u32 m = rd.u32le();
    for (u32 j = 0; j < m && rd.ok; j++) {
      const u8 kind = rd.byte();
      rd.u32le();  // cycles
      if (kind != 0) {
        rd.u32le();  // function code
        const u32 addr = rd.u32le();
        for (int k = 0; k < 3; k++) rd.u32le();  // data, UDS, LDS
        if (kind == 2 && (addr & 0xFFFFFF) < 0x400) rec.exception = true;
      }
      if (kind == 4 || kind == 5) rec.address_error = true;
    }
    rd.pos = start + size;
    out.push_back(std::move(rec));
  }
  if (!rd.ok) {
    err = "truncated file";
    return false;
  }
  return true;
}

// Instructions that raise a privilege violation in user mode (MOVE from SR
// is not privileged on the 68000); vectors starting them in user mode are
// skipped.
inline bool is_privileged(const m68k_insn& in) {
  switch (in.kind) {
    case M68K_MOVE_SR: return !in.from_form;
    case M68K_ANDI_SR:
    case M68K_ORI_SR:
    case M68K_EORI_SR:
    case M68K_MOVE_USP:
    case M68K_RTE:
    case M68K_STOP:
    case M68K_RESET: return true;
    default: return false;
  }
}

}  // namespace m68k_vector_file
