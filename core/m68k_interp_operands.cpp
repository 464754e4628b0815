// Tier-3 interpreter: the general executor's operands, read and written
// through the counted accesses by addressing mode, with the extension words
// they take from the instruction's record.
#include "core/m68k_interp.h"

#include "core/m68k_interp_bus.h"
#include "core/m68k_interp_exec.h"
#include "core/m68k_regs.h"

using namespace m68k_interp_detail;

namespace {

// Hands out the instruction's extension words in order. Past the recorded words, or past the
// eighth, it gives 0xFFFF, but it still advances index and offset so that later operands stay in
// step.
inline u16 cur_word(m68k_cursor* cur) {
  const m68k_insn* in = cur->insn;
  u16 w = cur->index < in->word_count && cur->index < 8 ? in->words[cur->index] : 0xFFFF;
  cur->index++;
  cur->offset += 2;
  return w;
}

}  // namespace

u32 m68k_interp_read_sized(i32 size, u32 address) {
  if (size == M68K_SZ_L) return m68k_bus_read32(address);
  if (size == M68K_SZ_W) return m68k_bus_read16(address);
  return m68k_bus_read8(address);
}

void m68k_interp_write_dreg(u32 reg, u32 value, i32 size) {
  u32& d = D(reg);
  // Byte and word sizes replace only the low bits: D=0x12345678 written with byte 0xAB becomes
  // 0x123456AB.
  if (size == M68K_SZ_B) {
    d = (d & 0xFFFFFF00u) | (value & 0xFFu);
  } else if (size == M68K_SZ_W) {
    d = (d & 0xFFFF0000u) | (value & 0xFFFFu);
  } else {
    d = value;
  }
}

u32 m68k_interp_fetch_imm(m68k_cursor* cur, i32 size) {
  if (size == M68K_SZ_L) {
    // The high word is fetched in its own statement because C++ leaves the order of the operands
    // of | unspecified. Words 0x0012 then 0x3456 give 0x00123456.
    const u32 hi = cur_word(cur);
    return (hi << 16) | cur_word(cur);
  }
  const u32 w = cur_word(cur);
  return size == M68K_SZ_B ? (w & 0xFF) : w;
}

namespace {

// Address of a memory operand of modes 5, 6 and 7.0-7.3 (the cursor advances).
inline u32 ext_address(const m68k_insn* in, u32 mode, u32 r, m68k_cursor* cur) {
  switch (mode) {
    case 5: return A(r) + sext16(cur_word(cur));
    case 6: return A(r) + brief_ext(cur_word(cur));
    default: break;
  }
  switch (r) {
    case 0: return sext16(cur_word(cur));
    case 1: {
      const u32 hi = cur_word(cur);
      return (hi << 16) | cur_word(cur);
    }
    case 2: {
      // The base is taken before the extension word is fetched, so it is the instruction's PC plus
      // the bytes consumed up to that word.
      const u32 base = static_cast<u32>(in->pc) + cur->offset;
      return base + sext16(cur_word(cur));
    }
    case 3: {
      const u32 base = static_cast<u32>(in->pc) + cur->offset;
      return base + brief_ext(cur_word(cur));
    }
    default: return 0;
  }
}

}  // namespace

u32 m68k_interp_read_ea(const m68k_insn* in, i32 ea, i32 size, m68k_cursor* cur, bool rmw_read) {
  // Bits 5-3 of the effective-address field give the mode and bits 2-0 the register: 037 is mode
  // 3, register 7.
  const u32 mode = (static_cast<u32>(ea) >> 3) & 7, r = static_cast<u32>(ea) & 7;
  switch (mode) {
    case 0: return D(r);
    case 1: return A(r);
    case 2: return m68k_interp_read_sized(size, A(r));
    case 3: {
      const u32 a = A(r);
      // In a read-modify-write the read leaves (An)+ alone, so the matching m68k_interp_write_ea
      // writes at the same address and does the single increment.
      if (!rmw_read) A(r) = a + ea_step(size, r);
      return m68k_interp_read_sized(size, a);
    }
    // Predecrement happens here on the read. The matching write, with rmw_write set, reuses this
    // address instead of stepping again.
    case 4: A(r) -= ea_step(size, r); return m68k_interp_read_sized(size, A(r));
    case 7:
      if (r == 4) return m68k_interp_fetch_imm(cur, size);
      // Modes 7.5 to 7.7 read as 0.
      if (r > 4) return 0;
      [[fallthrough]];
    default: return m68k_interp_read_sized(size, ext_address(in, mode, r, cur));
  }
}

void m68k_interp_write_ea(const m68k_insn* in, i32 ea, i32 size, m68k_cursor* cur, u32 value, bool rmw_write) {
  const u32 mode = (static_cast<u32>(ea) >> 3) & 7, r = static_cast<u32>(ea) & 7;
  switch (mode) {
    case 0: m68k_interp_write_dreg(r, value, size); return;
    // A write to an address register through this path only sets m68k_interp_unimpl.
    case 1: m68k_interp_unimpl = 1; return;
    case 2: m68k_bus_write_sized(size, A(r), value); return;
    case 3: {
      const u32 a = A(r);
      A(r) = a + ea_step(size, r);
      m68k_bus_write_sized(size, a, value);
      return;
    }
    case 4:
      if (!rmw_write) A(r) -= ea_step(size, r);
      m68k_bus_write_sized(size, A(r), value);
      return;
    case 7:
      if (r >= 2) return;  // PC-relative and immediate operands are not written
      [[fallthrough]];
    default: m68k_bus_write_sized(size, ext_address(in, mode, r, cur), value); return;
  }
}

u32 m68k_interp_control_ea(i32 ea, m68k_cursor* cur) {
  const u32 mode = (static_cast<u32>(ea) >> 3) & 7, r = static_cast<u32>(ea) & 7;
  if (mode == 2) return A(r);
  // Only modes 2, 5, 6 and 7.0-7.3 yield an address. Others, including (An)+ and -(An), set
  // m68k_interp_unimpl and give 0.
  if (mode == 5 || mode == 6 || (mode == 7 && r <= 3)) return ext_address(cur->insn, mode, r, cur);
  m68k_interp_unimpl = 1;  // not a control addressing mode
  return 0;
}
