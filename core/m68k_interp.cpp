// Tier-3 68000 interpreter: instruction execution and cycle estimate.
#include "core/m68k_interp.h"

#include <array>
#include <bit>
#include <cstring>
#include <cstdlib>
#include <initializer_list>
#include <utility>

#include "core/glue_state.h"
#include "core/m68k_interp_bus.h"
#include "core/m68k_interp_internal.h"
#include "core/m68k_run.h"

u32 m68k_interp_halt_pc = 0;
u16 m68k_interp_halt_op = 0;
u8 m68k_interp_unimpl = 0;
m68k_target_list m68k_interp_targets = {};
u8* m68k_interp_coverage = nullptr;
m68k_lazy_flags m68k_lazy = {};
m68k_chain_state m68k_chain = {0, 0, 0, 0, 0, 0, nullptr, 0, 0x1000000, M68K_CHAIN_RUN, nullptr, {}, 0};
u32 m68k_chain_quick_off = 0;
i64 m68k_interp_steps_left = static_cast<i64>(M68K_RUN_STEP_LIMIT);

namespace {

enum : u16 { F_C = 0x01, F_V = 0x02, F_Z = 0x04, F_N = 0x08, F_X = 0x10 };
constexpr u16 SR_MASK = 0xA71F;

m68k_decoder interp_decoder;
bool interp_decoder_ready = false;
bool coverage_failed = false;

inline u32& D(u32 r) { return m68k_regs.d[r & 7]; }
inline u32& A(u32 r) { return m68k_regs.a[r & 7]; }

inline u32 size_mask(i32 sz) { return sz == M68K_SZ_B ? 0xFFu : sz == M68K_SZ_W ? 0xFFFFu : 0xFFFFFFFFu; }
inline u32 size_msb(i32 sz) { return sz == M68K_SZ_B ? 0x80u : sz == M68K_SZ_W ? 0x8000u : 0x80000000u; }
inline u32 size_bits(i32 sz) { return sz == M68K_SZ_B ? 8u : sz == M68K_SZ_W ? 16u : 32u; }
inline u32 sext8(u32 v) { return static_cast<u32>(static_cast<i32>(static_cast<i8>(static_cast<u8>(v)))); }
inline u32 sext16(u32 v) { return static_cast<u32>(static_cast<i32>(static_cast<i16>(static_cast<u16>(v)))); }
inline u32 sext(u32 v, i32 sz) { return sz == M68K_SZ_B ? sext8(v) : sz == M68K_SZ_W ? sext16(v) : v; }

// Step of (An)+ and -(An): a byte access through A7 keeps it even.
inline u32 ea_step(i32 sz, u32 r) {
  if (sz == M68K_SZ_L) return 4;
  if (sz == M68K_SZ_W) return 2;
  return (r & 7) == 7 ? 2 : 1;
}

inline u16 cur_word(m68k_cursor* cur) {
  const m68k_insn* in = cur->insn;
  u16 w = cur->index < in->word_count && cur->index < 8 ? in->words[cur->index] : 0xFFFF;
  cur->index++;
  cur->offset += 2;
  return w;
}

// The long held in words[i] and words[i + 1], high word first, in one load.
inline u32 words32(const m68k_insn* in, u32 i) {
  u32 pair;
  std::memcpy(&pair, &in->words[i], sizeof pair);
  return std::rotl(pair, 16);
}

inline u32 brief_ext(u16 ext) {
  u32 x = (ext & 0x8000) ? A((ext >> 12) & 7) : D((ext >> 12) & 7);
  if (!(ext & 0x0800)) x = sext16(x);
  return sext8(ext) + x;
}

inline void write_sized(i32 sz, u32 address, u32 v) {
  if (sz == M68K_SZ_B) {
    m68k_bus_write8(address, static_cast<u8>(v));
  } else if (sz == M68K_SZ_W) {
    m68k_bus_write16(address, static_cast<u16>(v));
  } else {
    m68k_bus_write32(address, v);
  }
}

// ---- Flags -----------------------------------------------------------------

// The flag bits are computed without branches: each is the operand size's
// top bit of an expression, shifted into place.
inline u32 top_bit(u32 x, i32 sz) { return (x >> (size_bits(sz) - 1)) & 1; }

inline u16 nz_bits(u32 res, i32 sz) {
  return static_cast<u16>((static_cast<u32>((res & size_mask(sz)) == 0) << 2) | (top_bit(res, sz) << 3));
}

// The condition codes are worked out the way the host's carry and overflow
// give them: the operands moved to the top of 32 bits. N, Z, V and C are left
// pending (m68k_lazy) as a subtraction d - s (moves, logic results against
// 0, compares, subtractions) or an addition d + s; X, which add and subtract
// set to their carry, is set at once.
enum : u32 { LAZY_NONE = 0, LAZY_SUB = 1, LAZY_ADD = 2 };

inline void flags_pending(u32 d, u32 s, u32 kind) {
  m68k_lazy.d = d;
  m68k_lazy.s = s;
  m68k_lazy.pending = kind;
}

inline void set_x(u32 x) {
  m68k_lazy.x = static_cast<u8>(x);
  m68k_lazy.x_pending = 1;
}

// X as it stands, pending or not.
inline u32 x_now() { return m68k_lazy.x_pending ? m68k_lazy.x : (m68k_regs.sr >> 4) & 1u; }

// N and Z of the result, V = C = 0.
inline void flags_logic(u32 res, i32 sz) { flags_pending(res << (32 - size_bits(sz)), 0, LAZY_SUB); }

inline void flags_add(u32 d, u32 s, i32 sz) {
  const u32 sh = 32 - size_bits(sz);
  const u32 dd = d << sh, ss = s << sh;
  set_x(dd + ss < dd);
  flags_pending(dd, ss, LAZY_ADD);
}

inline void flags_sub(u32 d, u32 s, i32 sz) {
  const u32 sh = 32 - size_bits(sz);
  const u32 dd = d << sh, ss = s << sh;
  set_x(dd < ss);
  flags_pending(dd, ss, LAZY_SUB);
}

// X is kept.
inline void flags_cmp(u32 d, u32 s, i32 sz) {
  const u32 sh = 32 - size_bits(sz);
  flags_pending(d << sh, s << sh, LAZY_SUB);
}

inline u16 sub_vc(u32 d, u32 s, u32 r, i32 sz) {
  const u32 v = top_bit((s ^ d) & (r ^ d), sz);
  const u32 c = top_bit((s & ~d) | (r & ~d) | (s & r), sz);
  return static_cast<u16>((v << 1) | c);
}

// N, Z, V and C of the 32-bit d + s.
inline u32 add_nzvc32(u32 d, u32 s) {
  u32 r;
  i32 sr;
  const u32 c = __builtin_add_overflow(d, s, &r);
  const u32 v = __builtin_add_overflow(static_cast<i32>(d), static_cast<i32>(s), &sr);
  return m68k_nzvc_of(r, v, c);
}

// N, Z, V and C of what is pending (pending not LAZY_NONE).
inline u32 pending_nzvc() {
  return m68k_lazy.pending == LAZY_SUB ? m68k_nzvc32(m68k_lazy.d, m68k_lazy.s) : add_nzvc32(m68k_lazy.d, m68k_lazy.s);
}

// ADDX, SUBX, NEGX, and the BCD operations: Z is only ever cleared.
inline void flags_extended(u16 vc_bits, u32 res, i32 sz) {
  u16 sr = m68k_regs.sr;
  const bool keep_z = (res & size_mask(sz)) == 0 && (sr & F_Z);
  u16 f = static_cast<u16>(vc_bits & (F_V | F_C));
  if (f & F_C) f |= F_X;
  if (res & size_msb(sz)) f |= F_N;
  if (keep_z) f |= F_Z;
  m68k_regs.sr = static_cast<u16>((sr & ~0x1F) | f);
  m68k_lazy.pending = LAZY_NONE;
  m68k_lazy.x_pending = 0;
}

inline u32 x_bit() { return x_now(); }

// Condition code `cond` (0-15) against the status register `sr`.
[[gnu::always_inline]] inline bool cond_holds(u32 cond, u16 sr) {
  const bool c = sr & F_C, v = sr & F_V, z = sr & F_Z, n = sr & F_N;
  switch (cond & 15) {
    case 0: return true;
    case 1: return false;
    case 2: return !c && !z;
    case 3: return c || z;
    case 4: return !c;
    case 5: return c;
    case 6: return !z;
    case 7: return z;
    case 8: return !v;
    case 9: return v;
    case 10: return !n;
    case 11: return n;
    case 12: return n == v;
    case 13: return n != v;
    case 14: return !z && n == v;
    default: return z || n != v;
  }
}

// Condition code `cond` of the 32-bit subtraction d - s, straight from the
// operands.
[[gnu::always_inline]] inline bool cond_of_sub(u32 cond, u32 d, u32 s) {
  const i32 sd = static_cast<i32>(d), ss = static_cast<i32>(s);
  i32 r;
  switch (cond & 15) {
    case 0: return true;
    case 1: return false;
    case 2: return d > s;
    case 3: return d <= s;
    case 4: return d >= s;
    case 5: return d < s;
    case 6: return d != s;
    case 7: return d == s;
    case 8: return !__builtin_sub_overflow(sd, ss, &r);
    case 9: return __builtin_sub_overflow(sd, ss, &r);
    case 10: return static_cast<i32>(d - s) >= 0;
    case 11: return static_cast<i32>(d - s) < 0;
    case 12: return sd >= ss;
    case 13: return sd < ss;
    case 14: return sd > ss;
    default: return sd <= ss;
  }
}

// Condition code `cond` with whatever is pending, for a handler that only
// tests it.
[[gnu::always_inline]] inline bool cond_now(u32 cond) {
  const u16 sr = m68k_regs.sr;
  switch (m68k_lazy.pending) {
    case LAZY_NONE: return cond_holds(cond, sr);
    case LAZY_SUB: return cond_of_sub(cond, m68k_lazy.d, m68k_lazy.s);
    default: return cond_holds(cond, static_cast<u16>((sr & ~0x0F) | add_nzvc32(m68k_lazy.d, m68k_lazy.s)));
  }
}

// ---- Shifts ------------------------------------------------------------------

// Shifts or rotates v (already masked) by n; sets the flags; returns the result.
// Inlined everywhere, so a constant kind leaves only its own case.
[[gnu::always_inline]] inline u32 do_shift(u32 kind, u32 v, u32 n, i32 sz) {
  const u32 w = size_bits(sz);
  const u32 mask = size_mask(sz);
  const u32 msb = size_msb(sz);
  u16 sr = m68k_regs.sr;
  u32 res = v;
  bool c = false;
  bool x = x_now() != 0;
  bool v_flag = false;
  if (n == 0) {
    c = (kind == M68K_ROXL || kind == M68K_ROXR) ? x : false;
  } else {
    switch (kind) {
      case M68K_LSL:
      case M68K_ASL:
        if (n < w) {
          res = (v << n) & mask;
          c = (v >> (w - n)) & 1;
        } else {
          res = 0;
          c = n == w ? (v & 1) : false;
        }
        x = c;
        if (kind == M68K_ASL) {
          if (n >= w) {
            v_flag = v != 0;
          } else {
            // The top n + 1 bits must all be equal for the sign to survive.
            const u32 top = (mask >> (w - n - 1)) << (w - n - 1) & mask;
            const u32 t = v & top;
            v_flag = t != 0 && t != top;
          }
        }
        break;
      case M68K_LSR:
        if (n < w) {
          res = v >> n;
          c = (v >> (n - 1)) & 1;
        } else {
          res = 0;
          c = n == w ? ((v & msb) != 0) : false;
        }
        x = c;
        break;
      case M68K_ASR: {
        const bool neg = (v & msb) != 0;
        if (n < w) {
          res = v >> n;
          if (neg) res |= (mask << (w - n)) & mask;
          c = (v >> (n - 1)) & 1;
        } else {
          res = neg ? mask : 0;
          c = neg;
        }
        x = c;
        break;
      }
      case M68K_ROL: {
        const u32 r = n % w;
        res = r ? (((v << r) | (v >> (w - r))) & mask) : v;
        c = res & 1;
        break;
      }
      case M68K_ROR: {
        const u32 r = n % w;
        res = r ? (((v >> r) | (v << (w - r))) & mask) : v;
        c = (res & msb) != 0;
        break;
      }
      case M68K_ROXL:
      case M68K_ROXR: {
        u32 r = n % (w + 1);
        if (kind == M68K_ROXR && r) r = w + 1 - r;  // right by r = left by w+1-r
        if (r) {
          const u64 full = (static_cast<u64>(x) << w) | v;
          const u64 fmask = (static_cast<u64>(1) << (w + 1)) - 1;
          const u64 rot = ((full << r) | (full >> (w + 1 - r))) & fmask;
          res = static_cast<u32>(rot) & mask;
          x = (rot >> w) & 1;
        }
        c = x;
        break;
      }
      default: break;
    }
  }
  u16 f = nz_bits(res, sz);
  if (c) f |= F_C;
  if (v_flag) f |= F_V;
  if (x) f |= F_X;
  m68k_regs.sr = static_cast<u16>((sr & ~0x1F) | f);
  m68k_lazy.pending = LAZY_NONE;
  m68k_lazy.x_pending = 0;
  return res;
}

// ---- BCD -------------------------------------------------------------------

// Decimal add and subtract as the 68000 does them, also for digits above 9.
// Add: the low digit is corrected by 6 when it exceeds 9, the high digit by
// $60 (with carry) when the sum passes $9F. Subtract: 6 when the low digit
// borrowed, $60 when the binary difference borrowed; the borrow is set when
// either the binary difference or the corrected one is negative.
u32 bcd_add(u32 d, u32 s, u32 xin, i32* carry) {
  const u32 lo = (d & 0x0F) + (s & 0x0F) + xin;
  u32 res = (d & 0xF0) + (s & 0xF0) + lo;
  if (lo > 9) res += 6;
  *carry = res > 0x9F;
  if (*carry) res += 0x60;
  return res & 0xFF;
}

u32 bcd_sub(u32 d, u32 s, u32 xin, i32* borrow) {
  const i32 lo = static_cast<i32>(d & 0x0F) - static_cast<i32>(s & 0x0F) - static_cast<i32>(xin);
  const i32 bin = static_cast<i32>(d) - static_cast<i32>(s) - static_cast<i32>(xin);
  i32 res = bin;
  if (lo < 0) res -= 6;
  if (bin < 0) res -= 0x60;
  *borrow = bin < 0 || res < 0;
  return static_cast<u32>(res) & 0xFF;
}

inline void bcd_flags(u32 res, i32 carry) {
  u16 sr = m68k_regs.sr;
  u16 f = 0;
  if (carry) f |= F_C | F_X;
  if (res & 0x80) f |= F_N;
  if ((res & 0xFF) == 0 && (sr & F_Z)) f |= F_Z;
  m68k_regs.sr = static_cast<u16>((sr & ~0x1F) | f);
  m68k_lazy.pending = LAZY_NONE;
  m68k_lazy.x_pending = 0;
}

inline i32 not_executed(const m68k_insn* in) {
  m68k_interp_halt_pc = static_cast<u32>(in->pc);
  m68k_interp_halt_op = in->words[0];
  return 1;
}

void mark_coverage(u32 pc) {
  if (!m68k_interp_coverage) {
    if (coverage_failed) return;
    m68k_interp_coverage = static_cast<u8*>(std::calloc(M68K_COVERAGE_BYTES, 1));
    if (!m68k_interp_coverage) {
      coverage_failed = true;
      return;
    }
  }
  m68k_interp_coverage[pc >> 4] |= static_cast<u8>(1u << ((pc >> 1) & 7));
}

// Read-modify-write of one operand: read, compute, write back at the same
// address (the cursor is rewound to the operand's first extension word).
template <typename Op>
inline void rmw(const m68k_insn* in, i32 ea, i32 sz, m68k_cursor* cur, Op op) {
  m68k_cursor start = *cur;
  const u32 v = m68k_interp_read_ea(in, ea, sz, cur, true) & size_mask(sz);
  const u32 r = op(v);
  *cur = start;
  m68k_interp_write_ea(in, ea, sz, cur, r, true);
}

}  // namespace

// ---- Operands ----------------------------------------------------------------

u32 m68k_interp_read_sized(i32 size, u32 address) {
  if (size == M68K_SZ_L) return m68k_bus_read32(address);
  if (size == M68K_SZ_W) return m68k_bus_read16(address);
  return m68k_bus_read8(address);
}

void m68k_interp_write_dreg(u32 reg, u32 value, i32 size) {
  u32& d = D(reg);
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
    const u32 hi = cur_word(cur);
    return (hi << 16) | cur_word(cur);
  }
  const u32 w = cur_word(cur);
  return size == M68K_SZ_B ? (w & 0xFF) : w;
}

// Address of a memory operand of modes 5, 6 and 7.0-7.3 (the cursor advances).
static inline u32 ext_address(const m68k_insn* in, u32 mode, u32 r, m68k_cursor* cur) {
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

u32 m68k_interp_read_ea(const m68k_insn* in, i32 ea, i32 size, m68k_cursor* cur, bool rmw_read) {
  const u32 mode = (static_cast<u32>(ea) >> 3) & 7, r = static_cast<u32>(ea) & 7;
  switch (mode) {
    case 0: return D(r);
    case 1: return A(r);
    case 2: return m68k_interp_read_sized(size, A(r));
    case 3: {
      const u32 a = A(r);
      if (!rmw_read) A(r) = a + ea_step(size, r);
      return m68k_interp_read_sized(size, a);
    }
    case 4:
      A(r) -= ea_step(size, r);
      return m68k_interp_read_sized(size, A(r));
    case 7:
      if (r == 4) return m68k_interp_fetch_imm(cur, size);
      if (r > 4) return 0;
      [[fallthrough]];
    default: return m68k_interp_read_sized(size, ext_address(in, mode, r, cur));
  }
}

void m68k_interp_write_ea(const m68k_insn* in, i32 ea, i32 size, m68k_cursor* cur, u32 value, bool rmw_write) {
  const u32 mode = (static_cast<u32>(ea) >> 3) & 7, r = static_cast<u32>(ea) & 7;
  switch (mode) {
    case 0: m68k_interp_write_dreg(r, value, size); return;
    case 1: m68k_interp_unimpl = 1; return;
    case 2: write_sized(size, A(r), value); return;
    case 3: {
      const u32 a = A(r);
      A(r) = a + ea_step(size, r);
      write_sized(size, a, value);
      return;
    }
    case 4:
      if (!rmw_write) A(r) -= ea_step(size, r);
      write_sized(size, A(r), value);
      return;
    case 7:
      if (r >= 2) return;  // PC-relative and immediate operands are not written
      [[fallthrough]];
    default: write_sized(size, ext_address(in, mode, r, cur), value); return;
  }
}

u32 m68k_interp_control_ea(i32 ea, m68k_cursor* cur) {
  const u32 mode = (static_cast<u32>(ea) >> 3) & 7, r = static_cast<u32>(ea) & 7;
  if (mode == 2) return A(r);
  if (mode == 5 || mode == 6 || (mode == 7 && r <= 3)) return ext_address(cur->insn, mode, r, cur);
  m68k_interp_unimpl = 1;  // not a control addressing mode
  return 0;
}

// ---- Fetch, targets, conditions ---------------------------------------------

u8 m68k_interp_fetch_byte(u32 address, void*) { return m68k_code_byte(address); }

const m68k_decoder* m68k_interp_decoder() {
  if (!interp_decoder_ready) {
#ifdef M68K_FLAT_BUS
    interp_decoder.data = nullptr;
#else
    interp_decoder.data = rom_image;
#endif
    interp_decoder.size = 0x1000000;
    interp_decoder.fetch = m68k_interp_fetch_byte;
    interp_decoder.user = nullptr;
    interp_decoder_ready = true;
  }
  return &interp_decoder;
}

void m68k_interp_note_target(u32 address) {
  address &= 0xFFFFFF;
  m68k_target_list& t = m68k_interp_targets;
  for (u32 i = 0; i < t.count; i++) {
    if (t.addr[i] == address) return;
  }
  if (t.count < M68K_INTERP_MAX_TARGETS) t.addr[t.count++] = address;
}

bool m68k_interp_cond(u32 cond) { return m68k_cond_holds(cond, m68k_regs.sr); }

bool m68k_cond_holds(u32 cond, u16 sr) { return cond_holds(cond, sr); }

// ---- Cycle estimate ------------------------------------------------------------

namespace {

// Effective-address calculation times by EA field: [0] byte or word, [1] long.
struct ea_time_table {
  u8 t[2][64];
  constexpr ea_time_table() : t{} {
    constexpr u8 mode_bw[7] = {0, 0, 4, 4, 6, 8, 10}, mode_l[7] = {0, 0, 8, 8, 10, 12, 14};
    constexpr u8 m7_bw[8] = {8, 12, 8, 10, 4, 0, 0, 0}, m7_l[8] = {12, 16, 12, 14, 8, 0, 0, 0};
    for (u32 ea = 0; ea < 64; ea++) {
      const u32 mode = ea >> 3, r = ea & 7;
      t[0][ea] = mode < 7 ? mode_bw[mode] : m7_bw[r];
      t[1][ea] = mode < 7 ? mode_l[mode] : m7_l[r];
    }
  }
};
constexpr ea_time_table ea_times;

// Cycle rule of each kind: byte-or-word and long base, plus E and/or D, or
// a rule of its own.
enum : u8 { CY_E = 1, CY_D = 2, CY_MOVEM = 4, CY_LEA = 8, CY_SHIFT = 16 };
struct cycle_rule {
  u8 bw, l, flags;
};
struct cycle_rule_table {
  cycle_rule r[M68K_KIND_COUNT];
  constexpr cycle_rule_table() : r{} {
    for (auto& x : r) x = {4, 4, 0};
    auto set = [this](u32 k, u8 bw, u8 l, u8 f) { r[k] = {bw, l, f}; };
    for (u32 k : {M68K_MOVE, M68K_INVALID, M68K_MOVEC, M68K_ORI_CCR, M68K_ORI_SR, M68K_ANDI_CCR, M68K_ANDI_SR,
                  M68K_EORI_CCR, M68K_EORI_SR, M68K_CMPM}) {
      set(k, 4, 4, CY_E | CY_D);
    }
    set(M68K_JSR, 18, 18, CY_E);
    set(M68K_BSR, 18, 18, 0);
    set(M68K_JMP, 10, 10, CY_E);
    set(M68K_CHK, 10, 10, CY_E);
    set(M68K_BRA, 10, 10, 0);
    set(M68K_BCC, 10, 10, 0);
    set(M68K_DBCC, 12, 12, 0);
    set(M68K_UNLK, 12, 12, 0);
    set(M68K_RTS, 16, 16, 0);
    set(M68K_LINK, 16, 16, 0);
    set(M68K_RTE, 20, 20, 0);
    set(M68K_RTR, 20, 20, 0);
    set(M68K_TRAP, 34, 34, 0);
    set(M68K_ILLEGAL, 34, 34, 0);
    set(M68K_MOVEA, 4, 4, CY_E);
    set(M68K_MOVEM, 8, 12, CY_E | CY_MOVEM);
    set(M68K_LEA, 0, 0, CY_E | CY_LEA);
    set(M68K_PEA, 12, 12, CY_E);
    set(M68K_MOVE_CCR, 12, 12, CY_E);
    for (u32 k : {M68K_TST, M68K_CLR, M68K_NEG, M68K_NEGX, M68K_NOT}) set(k, 4, 6, 0);
    for (u32 k : {M68K_ORI, M68K_ANDI, M68K_SUBI, M68K_ADDI, M68K_EORI}) set(k, 8, 16, 0);
    set(M68K_CMPI, 8, 14, 0);
    for (u32 k : {M68K_ADD, M68K_SUB, M68K_AND, M68K_OR, M68K_EOR, M68K_CMP}) set(k, 4, 6, CY_E);
    for (u32 k : {M68K_ADDA, M68K_SUBA, M68K_CMPA}) set(k, 8, 6, CY_E);
    for (u32 k : {M68K_ADDQ, M68K_SUBQ, M68K_ADDX, M68K_SUBX}) set(k, 4, 8, 0);
    for (u32 k = M68K_LSL; k <= M68K_ROXR; k++) set(k, 6, 8, CY_SHIFT);
    for (u32 k : {M68K_SCC, M68K_NBCD, M68K_MOVE_SR, M68K_ABCD, M68K_SBCD, M68K_EXG, M68K_BTST}) set(k, 6, 6, 0);
    set(M68K_MULS, 70, 70, 0);
    set(M68K_MULU, 70, 70, 0);
    set(M68K_DIVS, 150, 150, 0);
    set(M68K_DIVU, 140, 140, 0);
    for (u32 k : {M68K_BCHG, M68K_BCLR, M68K_BSET}) set(k, 8, 8, 0);
    set(M68K_MOVEP, 16, 24, 0);
    set(M68K_TAS, 4, 4, 0);
    set(M68K_RESET, 132, 132, 0);
  }
};
constexpr cycle_rule_table cycle_rules;

}  // namespace

i32 m68k_interp_ea_cycles(i32 ea, i32 size) {
  return ea_times.t[size == M68K_SZ_L ? 1 : 0][static_cast<u32>(ea) & 63];
}

i32 m68k_interp_cycles(const m68k_insn* in) {
  const u32 kind = in->kind < M68K_KIND_COUNT ? in->kind : M68K_INVALID;
  const cycle_rule& rule = cycle_rules.r[kind];
  const u32 l = in->size == M68K_SZ_L ? 1 : 0;
  i32 n = l ? rule.l : rule.bw;
  if (!rule.flags) return n;
  const i32 e = (rule.flags & CY_E) ? ea_times.t[l][static_cast<u32>(in->ea) & 63] : 0;
  if (rule.flags & CY_LEA) return e ? e : 4;
  n += e;
  if (rule.flags & CY_D) n += ea_times.t[l][in->dst_ea & 63];
  if (rule.flags & CY_MOVEM) {
    const i32 regs = __builtin_popcount(in->word_count > 1 ? in->words[1] : 0u);
    n += (l ? 8 : 4) * regs;
  }
  if (rule.flags & CY_SHIFT) {
    const u16 op = in->words[0];
    if (op & 0x20) return l ? 16 : 14;
    const i32 c = (op >> 9) & 7 ? (op >> 9) & 7 : 8;
    n += 2 * c;
  }
  return n;
}

// ---- Execution -------------------------------------------------------------------

namespace {

// The general executor, by instruction group. Each group runs the kinds it
// names for every size and addressing mode; the specialised handlers further
// down stand in for it on the common cases. A group returns 0 when done
// (args.next holding the next PC) or 1 when not executed.
struct exec_args {
  const m68k_insn* in;
  u32 next;  // pc + length; branches, jumps and returns overwrite it
  m68k_cursor cur;
  u16 op;
  i32 sz;
  i32 ea;
  u32 mode;  // of ea
  u32 reg;   // the decoded register, 0-7
};

// The names each group's cases use.
#define M68K_EXEC_LOCALS(x)                                  \
  [[maybe_unused]] const m68k_insn* in = (x).in;             \
  [[maybe_unused]] u32& next = (x).next;                     \
  [[maybe_unused]] m68k_cursor& cur = (x).cur;               \
  [[maybe_unused]] const u16 op = (x).op;                    \
  [[maybe_unused]] const i32 sz = (x).sz;                    \
  [[maybe_unused]] const i32 ea = (x).ea;                    \
  [[maybe_unused]] const u32 mode = (x).mode;                \
  [[maybe_unused]] const u32 reg = (x).reg;                  \
  [[maybe_unused]] u16& sr = m68k_regs.sr

// Moves and register shuffles: MOVE MOVEA MOVEQ LEA PEA EXT SWAP EXG.
i32 exec_moves(exec_args& x) {
  M68K_EXEC_LOCALS(x);
  switch (in->kind) {
    case M68K_MOVE: {
      const u32 v = m68k_interp_read_ea(in, ea, sz, &cur, false) & size_mask(sz);
      m68k_interp_write_ea(in, static_cast<i32>(in->dst_ea), sz, &cur, v, false);
      flags_logic(v, sz);
      break;
    }
    case M68K_MOVEA: {
      u32 v = m68k_interp_read_ea(in, ea, sz, &cur, false);
      A(reg) = sz == M68K_SZ_W ? sext16(v) : v;
      break;
    }
    case M68K_MOVEQ:
      D(reg) = in->imm;
      flags_logic(in->imm, M68K_SZ_L);
      break;
    case M68K_LEA: A(reg) = m68k_interp_control_ea(ea, &cur); break;
    case M68K_PEA: {
      const u32 a = m68k_interp_control_ea(ea, &cur);
      if (m68k_interp_unimpl) break;
      A(7) -= 4;
      m68k_bus_write32(A(7), a);
      break;
    }
    case M68K_EXT:
      if (sz == M68K_SZ_W) {
        const u32 v = sext8(D(reg)) & 0xFFFF;
        m68k_interp_write_dreg(reg, v, M68K_SZ_W);
        flags_logic(v, M68K_SZ_W);
      } else {
        D(reg) = sext16(D(reg));
        flags_logic(D(reg), M68K_SZ_L);
      }
      break;
    case M68K_SWAP: {
      const u32 v = D(reg);
      D(reg) = (v << 16) | (v >> 16);
      flags_logic(D(reg), M68K_SZ_L);
      break;
    }
    case M68K_EXG: {
      const u32 rx = (op >> 9) & 7, ry = op & 7;
      const u32 f = op & 0x01F8;
      u32* px = f == 0x0148 ? &A(rx) : &D(rx);
      u32* py = f == 0x0140 ? &D(ry) : &A(ry);
      const u32 t = *px;
      *px = *py;
      *py = t;
      break;
    }
    default: break;
  }
  return 0;
}

// One-operand operations: TST CLR NOT NEG NEGX.
i32 exec_unary(exec_args& x) {
  M68K_EXEC_LOCALS(x);
  switch (in->kind) {
    case M68K_TST: flags_logic(m68k_interp_read_ea(in, ea, sz, &cur, false), sz); break;
    case M68K_CLR:
      rmw(in, ea, sz, &cur, [](u32) { return 0u; });
      sr = static_cast<u16>((sr & ~0x0F) | F_Z);
      break;
    case M68K_NOT:
      rmw(in, ea, sz, &cur, [sz](u32 v) {
        const u32 r = ~v & size_mask(sz);
        flags_logic(r, sz);
        return r;
      });
      break;
    case M68K_NEG:
      rmw(in, ea, sz, &cur, [sz](u32 v) {
        const u32 r = (0u - v) & size_mask(sz);
        flags_sub(0, v, sz);
        return r;
      });
      break;
    case M68K_NEGX:
      rmw(in, ea, sz, &cur, [sz](u32 v) {
        const u32 r = (0u - v - x_bit()) & size_mask(sz);
        flags_extended(sub_vc(0, v, r, sz), r, sz);
        return r;
      });
      break;
    default: break;
  }
  return 0;
}

// Two-operand arithmetic and logic, register, memory, quick and immediate
// forms: ADD SUB AND OR EOR CMP CMPA ADDA SUBA ADDQ SUBQ ORI ANDI EORI ADDI
// SUBI CMPI.
i32 exec_arith(exec_args& x) {
  M68K_EXEC_LOCALS(x);
  switch (in->kind) {
    case M68K_ADD:
    case M68K_SUB: {
      const bool add = in->kind == M68K_ADD;
      if (op & 0x0100) {
        const u32 s = D(reg) & size_mask(sz);
        rmw(in, ea, sz, &cur, [=](u32 d) {
          const u32 r = (add ? d + s : d - s) & size_mask(sz);
          if (add) flags_add(d, s, sz); else flags_sub(d, s, sz);
          return r;
        });
      } else {
        const u32 s = m68k_interp_read_ea(in, ea, sz, &cur, false) & size_mask(sz);
        const u32 d = D(reg) & size_mask(sz);
        const u32 r = (add ? d + s : d - s) & size_mask(sz);
        if (add) flags_add(d, s, sz); else flags_sub(d, s, sz);
        m68k_interp_write_dreg(reg, r, sz);
      }
      break;
    }
    case M68K_AND:
    case M68K_OR: {
      const bool is_and = in->kind == M68K_AND;
      if (op & 0x0100) {
        const u32 s = D(reg);
        rmw(in, ea, sz, &cur, [=](u32 d) {
          const u32 r = (is_and ? d & s : d | s) & size_mask(sz);
          flags_logic(r, sz);
          return r;
        });
      } else {
        const u32 s = m68k_interp_read_ea(in, ea, sz, &cur, false);
        const u32 d = D(reg);
        const u32 r = (is_and ? d & s : d | s) & size_mask(sz);
        flags_logic(r, sz);
        m68k_interp_write_dreg(reg, r, sz);
      }
      break;
    }
    case M68K_EOR: {
      const u32 s = D(reg);
      rmw(in, ea, sz, &cur, [=](u32 d) {
        const u32 r = (d ^ s) & size_mask(sz);
        flags_logic(r, sz);
        return r;
      });
      break;
    }
    case M68K_CMP: {
      const u32 s = m68k_interp_read_ea(in, ea, sz, &cur, false) & size_mask(sz);
      const u32 d = D(reg) & size_mask(sz);
      flags_cmp(d, s, sz);
      break;
    }
    case M68K_CMPA: {
      const u32 s = sext(m68k_interp_read_ea(in, ea, sz, &cur, false), sz);
      const u32 d = A(reg);
      flags_cmp(d, s, M68K_SZ_L);
      break;
    }
    case M68K_ADDA:
    case M68K_SUBA: {
      const u32 s = sext(m68k_interp_read_ea(in, ea, sz, &cur, false), sz);
      A(reg) = in->kind == M68K_ADDA ? A(reg) + s : A(reg) - s;
      break;
    }
    case M68K_ADDQ:
    case M68K_SUBQ: {
      const bool add = in->kind == M68K_ADDQ;
      const u32 s = in->imm;
      if (mode == 1) {
        A(ea) = add ? A(ea) + s : A(ea) - s;
        break;
      }
      rmw(in, ea, sz, &cur, [=](u32 d) {
        const u32 r = (add ? d + s : d - s) & size_mask(sz);
        if (add) flags_add(d, s, sz); else flags_sub(d, s, sz);
        return r;
      });
      break;
    }
    case M68K_ORI:
    case M68K_ANDI:
    case M68K_EORI:
    case M68K_ADDI:
    case M68K_SUBI: {
      const u32 s = m68k_interp_fetch_imm(&cur, sz);
      const u32 k = in->kind;
      rmw(in, ea, sz, &cur, [=](u32 d) {
        const u32 mask = size_mask(sz);
        u32 r;
        switch (k) {
          case M68K_ORI: r = (d | s) & mask; flags_logic(r, sz); break;
          case M68K_ANDI: r = (d & s) & mask; flags_logic(r, sz); break;
          case M68K_EORI: r = (d ^ s) & mask; flags_logic(r, sz); break;
          case M68K_ADDI: r = (d + s) & mask; flags_add(d, s, sz); break;
          default: r = (d - s) & mask; flags_sub(d, s, sz); break;
        }
        return r;
      });
      break;
    }
    case M68K_CMPI: {
      const u32 s = m68k_interp_fetch_imm(&cur, sz);
      const u32 d = m68k_interp_read_ea(in, ea, sz, &cur, false) & size_mask(sz);
      flags_cmp(d, s, sz);
      break;
    }
    default: break;
  }
  return 0;
}

// Operations with X in and out, and the decimal ones: ADDX SUBX CMPM ABCD
// SBCD NBCD.
i32 exec_extended(exec_args& x) {
  M68K_EXEC_LOCALS(x);
  switch (in->kind) {
    case M68K_ADDX:
    case M68K_SUBX: {
      const bool add = in->kind == M68K_ADDX;
      const u32 rx = reg, ry = static_cast<u32>(ea) & 7;
      const u32 mask = size_mask(sz);
      u32 s, d;
      if (in->memory_form) {
        A(ry) -= ea_step(sz, ry);
        s = m68k_interp_read_sized(sz, A(ry)) & mask;
        A(rx) -= ea_step(sz, rx);
        d = m68k_interp_read_sized(sz, A(rx)) & mask;
      } else {
        s = D(ry) & mask;
        d = D(rx) & mask;
      }
      const u32 r = (add ? d + s + x_bit() : d - s - x_bit()) & mask;
      u16 vc;
      if (add) {
        vc = 0;
        if (((s ^ r) & (d ^ r)) & size_msb(sz)) vc |= F_V;
        if (((s & d) | (~r & (s | d))) & size_msb(sz)) vc |= F_C;
      } else {
        vc = sub_vc(d, s, r, sz);
      }
      flags_extended(vc, r, sz);
      if (in->memory_form) {
        write_sized(sz, A(rx), r);
      } else {
        m68k_interp_write_dreg(rx, r, sz);
      }
      break;
    }
    case M68K_CMPM: {
      const u32 rx = reg, ry = static_cast<u32>(ea) & 7;
      const u32 mask = size_mask(sz);
      const u32 ay = A(ry);
      A(ry) = ay + ea_step(sz, ry);
      const u32 s = m68k_interp_read_sized(sz, ay) & mask;
      const u32 ax = A(rx);
      A(rx) = ax + ea_step(sz, rx);
      const u32 d = m68k_interp_read_sized(sz, ax) & mask;
      flags_cmp(d, s, sz);
      break;
    }
    case M68K_ABCD:
    case M68K_SBCD: {
      const u32 rx = reg, ry = static_cast<u32>(ea) & 7;
      u32 s, d;
      if (in->memory_form) {
        A(ry) -= ea_step(M68K_SZ_B, ry);
        s = m68k_bus_read8(A(ry));
        A(rx) -= ea_step(M68K_SZ_B, rx);
        d = m68k_bus_read8(A(rx));
      } else {
        s = D(ry) & 0xFF;
        d = D(rx) & 0xFF;
      }
      i32 carry = 0;
      const u32 r = in->kind == M68K_ABCD ? bcd_add(d, s, x_bit(), &carry) : bcd_sub(d, s, x_bit(), &carry);
      bcd_flags(r, carry);
      if (in->memory_form) {
        m68k_bus_write8(A(rx), static_cast<u8>(r));
      } else {
        m68k_interp_write_dreg(rx, r, M68K_SZ_B);
      }
      break;
    }
    case M68K_NBCD:
      rmw(in, ea, M68K_SZ_B, &cur, [](u32 v) {
        i32 borrow = 0;
        const u32 r = bcd_sub(0, v, x_bit(), &borrow);
        bcd_flags(r, borrow);
        return r;
      });
      break;
    default: break;
  }
  return 0;
}

// MULU MULS DIVU DIVS (a zero divisor is not executed).
i32 exec_muldiv(exec_args& x) {
  M68K_EXEC_LOCALS(x);
  switch (in->kind) {
    case M68K_MULU:
    case M68K_MULS: {
      const u32 s = m68k_interp_read_ea(in, ea, M68K_SZ_W, &cur, false) & 0xFFFF;
      const u32 d = D(reg) & 0xFFFF;
      u32 r;
      if (in->kind == M68K_MULU) {
        r = s * d;
      } else {
        r = static_cast<u32>(static_cast<i32>(static_cast<i16>(s)) * static_cast<i32>(static_cast<i16>(d)));
      }
      D(reg) = r;
      flags_logic(r, M68K_SZ_L);
      break;
    }
    case M68K_DIVU:
    case M68K_DIVS: {
      const u32 s = m68k_interp_read_ea(in, ea, M68K_SZ_W, &cur, false) & 0xFFFF;
      if (s == 0) return not_executed(in);
      const u32 d = D(reg);
      i64 q, rem;
      bool overflow;
      if (in->kind == M68K_DIVU) {
        q = d / s;
        rem = d % s;
        overflow = q > 0xFFFF;
      } else {
        const i64 dd = static_cast<i32>(d), ds = static_cast<i16>(s);
        q = dd / ds;
        rem = dd % ds;
        overflow = q < -32768 || q > 32767;
      }
      if (overflow) {
        sr = static_cast<u16>((sr & ~0x0F) | F_N | F_V);
      } else {
        D(reg) = (static_cast<u32>(rem & 0xFFFF) << 16) | static_cast<u32>(q & 0xFFFF);
        flags_logic(static_cast<u32>(q), M68K_SZ_W);
      }
      break;
    }
    default: break;
  }
  return 0;
}

// Register and memory shifts and rotates.
i32 exec_shifts(exec_args& x) {
  M68K_EXEC_LOCALS(x);
  switch (in->kind) {
    case M68K_LSL:
    case M68K_LSR:
    case M68K_ASL:
    case M68K_ASR:
    case M68K_ROL:
    case M68K_ROR:
    case M68K_ROXL:
    case M68K_ROXR:
      if (in->memory_shift) {
        const u32 k = in->kind;
        rmw(in, ea, M68K_SZ_W, &cur, [k](u32 v) { return do_shift(k, v, 1, M68K_SZ_W); });
      } else {
        const u32 n = ea >= 0 ? (D(static_cast<u32>(ea)) & 63) : in->imm;
        const u32 r = do_shift(in->kind, D(reg) & size_mask(sz), n, sz);
        m68k_interp_write_dreg(reg, r, sz);
      }
      break;
    default: break;
  }
  return 0;
}

// Bit tests and changes, Scc and TAS.
i32 exec_bits(exec_args& x) {
  M68K_EXEC_LOCALS(x);
  switch (in->kind) {
    case M68K_BTST:
    case M68K_BCHG:
    case M68K_BCLR:
    case M68K_BSET: {
      // Static forms carry their bit-number word first.
      if (in->reg < 0) cur = m68k_cursor{in, 2, 4};
      const u32 num = in->reg >= 0 ? D(reg) : in->imm;
      const u32 k = in->kind;
      auto apply = [k](u32 v, u32 bit) {
        const u32 m = 1u << bit;
        u16& f = m68k_regs.sr;
        f = static_cast<u16>((v & m) ? (f & ~F_Z) : (f | F_Z));
        switch (k) {
          case M68K_BCHG: return v ^ m;
          case M68K_BCLR: return v & ~m;
          case M68K_BSET: return v | m;
          default: return v;
        }
      };
      if (mode == 0) {
        D(ea) = apply(D(ea), num & 31);
      } else if (k == M68K_BTST) {
        apply(m68k_interp_read_ea(in, ea, M68K_SZ_B, &cur, false) & 0xFF, num & 7);
      } else {
        rmw(in, ea, M68K_SZ_B, &cur, [&](u32 v) { return apply(v, num & 7) & 0xFF; });
      }
      break;
    }
    case M68K_SCC:
      m68k_interp_write_ea(in, ea, M68K_SZ_B, &cur, m68k_interp_cond((op >> 8) & 15) ? 0xFF : 0x00, false);
      break;
    case M68K_TAS:
      rmw(in, ea, M68K_SZ_B, &cur, [](u32 v) {
        flags_logic(v, M68K_SZ_B);
        return v | 0x80;
      });
      break;
    default: break;
  }
  return 0;
}

// Branches, calls, returns and stack frames: BRA Bcc BSR DBcc JSR JMP RTS
// RTE RTR LINK UNLK.
i32 exec_flow(exec_args& x) {
  M68K_EXEC_LOCALS(x);
  switch (in->kind) {
    case M68K_BRA: next = static_cast<u32>(in->target); break;
    case M68K_BCC:
      if (m68k_interp_cond((op >> 8) & 15)) next = static_cast<u32>(in->target);
      break;
    case M68K_BSR:
      m68k_interp_note_target(static_cast<u32>(in->target));
      A(7) -= 4;
      m68k_bus_write32(A(7), next);
      next = static_cast<u32>(in->target);
      break;
    case M68K_DBCC:
      if (!m68k_interp_cond((op >> 8) & 15)) {
        const u32 low = (D(reg) - 1) & 0xFFFF;
        D(reg) = (D(reg) & 0xFFFF0000u) | low;
        if (low != 0xFFFF) next = static_cast<u32>(in->target);
      }
      break;
    case M68K_JSR: {
      const u32 t = m68k_interp_control_ea(ea, &cur);
      if (m68k_interp_unimpl) break;
      m68k_interp_note_target(t);
      A(7) -= 4;
      m68k_bus_write32(A(7), next);
      next = t;
      break;
    }
    case M68K_JMP: {
      const u32 t = m68k_interp_control_ea(ea, &cur);
      if (m68k_interp_unimpl) break;
      m68k_interp_note_target(t);
      next = t;
      break;
    }
    case M68K_RTS:
      next = m68k_bus_read32(A(7));
      A(7) += 4;
      break;
    case M68K_RTE:
      sr = static_cast<u16>(m68k_bus_read16(A(7)) & SR_MASK);
      A(7) += 2;
      next = m68k_bus_read32(A(7));
      A(7) += 4;
      break;
    case M68K_RTR: {
      const u16 ccr = m68k_bus_read16(A(7));
      sr = static_cast<u16>((sr & ~0x1F) | (ccr & 0x1F));
      A(7) += 2;
      next = m68k_bus_read32(A(7));
      A(7) += 4;
      break;
    }
    case M68K_LINK: {
      // The value pushed is An before the instruction, also for LINK A7.
      const u32 old = A(reg);
      A(7) -= 4;
      m68k_bus_write32(A(7), old);
      A(reg) = A(7);
      A(7) += sext16(in->imm);
      break;
    }
    case M68K_UNLK: {
      const u32 frame = A(reg);
      const u32 v = m68k_bus_read32(frame);
      A(7) = frame + 4;
      A(reg) = v;
      break;
    }
    default: break;
  }
  return 0;
}

// MOVEM in both directions.
i32 exec_movem(exec_args& x) {
  M68K_EXEC_LOCALS(x);
  switch (in->kind) {
    case M68K_MOVEM: {
      const u16 mask = in->words[1];
      cur = m68k_cursor{in, 2, 4};
      const u32 step = sz == M68K_SZ_L ? 4 : 2;
      const u32 an = static_cast<u32>(ea) & 7;
      if (op & 0x0400) {  // memory to registers
        u32 a = mode == 3 ? A(an) : m68k_interp_control_ea(ea, &cur);
        if (m68k_interp_unimpl) break;
        for (u32 i = 0; i < 16; i++) {
          if (!(mask & (1u << i))) continue;
          const u32 v = sz == M68K_SZ_L ? m68k_bus_read32(a) : sext16(m68k_bus_read16(a));
          if (i < 8) D(i) = v; else A(i - 8) = v;
          a += step;
        }
        if (mode == 3) A(an) = a;
      } else if (mode == 4) {  // registers to memory, predecrement: mask reversed
        u32 a = A(an);
        u32 regs[16];
        for (u32 i = 0; i < 8; i++) {
          regs[i] = D(i);
          regs[8 + i] = A(i);
        }
        for (u32 i = 0; i < 16; i++) {
          if (!(mask & (1u << i))) continue;
          a -= step;
          write_sized(sz, a, regs[15 - i]);
        }
        A(an) = a;
      } else {
        u32 a = m68k_interp_control_ea(ea, &cur);
        if (m68k_interp_unimpl) break;
        for (u32 i = 0; i < 16; i++) {
          if (!(mask & (1u << i))) continue;
          write_sized(sz, a, i < 8 ? D(i) : A(i - 8));
          a += step;
        }
      }
      break;
    }
    default: break;
  }
  return 0;
}

// The status register and USP: MOVE to and from SR and CCR, MOVE USP, the
// immediate operations on SR and CCR, and NOP.
i32 exec_status(exec_args& x) {
  M68K_EXEC_LOCALS(x);
  switch (in->kind) {
    case M68K_MOVE_SR:
      if (in->from_form) {
        m68k_interp_write_ea(in, ea, M68K_SZ_W, &cur, sr, false);
      } else {
        sr = static_cast<u16>(m68k_interp_read_ea(in, ea, M68K_SZ_W, &cur, false) & SR_MASK);
      }
      break;
    case M68K_MOVE_CCR:
      if (in->from_form) {
        m68k_interp_write_ea(in, ea, M68K_SZ_W, &cur, sr & 0x1F, false);
      } else {
        const u32 v = m68k_interp_read_ea(in, ea, M68K_SZ_W, &cur, false);
        sr = static_cast<u16>((sr & ~0x1F) | (v & 0x1F));
      }
      break;
    case M68K_MOVE_USP:
      if (op & 0x08) {
        A(reg) = m68k_regs.usp;
      } else {
        m68k_regs.usp = A(reg);
      }
      break;
    case M68K_ORI_SR: sr = static_cast<u16>((sr | in->imm) & SR_MASK); break;
    case M68K_ANDI_SR: sr = static_cast<u16>((sr & in->imm) & SR_MASK); break;
    case M68K_EORI_SR: sr = static_cast<u16>((sr ^ in->imm) & SR_MASK); break;
    case M68K_ORI_CCR: sr = static_cast<u16>(sr | (in->imm & 0x1F)); break;
    case M68K_ANDI_CCR: sr = static_cast<u16>(sr & (0xFFE0 | (in->imm & 0x1F))); break;
    case M68K_EORI_CCR: sr = static_cast<u16>(sr ^ (in->imm & 0x1F)); break;
    case M68K_NOP: break;
    default: break;
  }
  return 0;
}

#undef M68K_EXEC_LOCALS

// Not executed by this interpreter: STOP TRAP TRAPV CHK RESET MOVEP MOVEC
// ILLEGAL, line A and F, and kind 0.
i32 exec_none(exec_args& x) { return not_executed(x.in); }

using exec_group = i32 (*)(exec_args& x);

// The group of each kind.
struct exec_group_table {
  exec_group g[M68K_KIND_COUNT];
  constexpr exec_group_table() : g{} {
    for (auto& e : g) e = &exec_none;
    // clang-format off
    for (u32 k : {M68K_MOVE, M68K_MOVEA, M68K_MOVEQ, M68K_LEA, M68K_PEA, M68K_EXT, M68K_SWAP, M68K_EXG}) g[k] = &exec_moves;
    for (u32 k : {M68K_TST, M68K_CLR, M68K_NOT, M68K_NEG, M68K_NEGX}) g[k] = &exec_unary;
    for (u32 k : {M68K_ADD, M68K_SUB, M68K_AND, M68K_OR, M68K_EOR, M68K_CMP, M68K_CMPA, M68K_ADDA, M68K_SUBA, M68K_ADDQ, M68K_SUBQ, M68K_ORI, M68K_ANDI, M68K_EORI, M68K_ADDI, M68K_SUBI, M68K_CMPI}) g[k] = &exec_arith;
    for (u32 k : {M68K_ADDX, M68K_SUBX, M68K_CMPM, M68K_ABCD, M68K_SBCD, M68K_NBCD}) g[k] = &exec_extended;
    for (u32 k : {M68K_MULU, M68K_MULS, M68K_DIVU, M68K_DIVS}) g[k] = &exec_muldiv;
    for (u32 k : {M68K_LSL, M68K_LSR, M68K_ASL, M68K_ASR, M68K_ROL, M68K_ROR, M68K_ROXL, M68K_ROXR}) g[k] = &exec_shifts;
    for (u32 k : {M68K_BTST, M68K_BCHG, M68K_BCLR, M68K_BSET, M68K_SCC, M68K_TAS}) g[k] = &exec_bits;
    for (u32 k : {M68K_BRA, M68K_BCC, M68K_BSR, M68K_DBCC, M68K_JSR, M68K_JMP, M68K_RTS, M68K_RTE, M68K_RTR, M68K_LINK, M68K_UNLK}) g[k] = &exec_flow;
    for (u32 k : {M68K_MOVEM}) g[k] = &exec_movem;
    for (u32 k : {M68K_MOVE_SR, M68K_MOVE_CCR, M68K_MOVE_USP, M68K_ORI_SR, M68K_ANDI_SR, M68K_EORI_SR, M68K_ORI_CCR, M68K_ANDI_CCR, M68K_EORI_CCR, M68K_NOP}) g[k] = &exec_status;
  }
};
constexpr exec_group_table exec_groups;
// clang-format on

inline exec_group group_of(u32 kind) { return kind < M68K_KIND_COUNT ? exec_groups.g[kind] : &exec_none; }

inline exec_args exec_args_of(const m68k_insn* in) {
  const u32 pc = static_cast<u32>(in->pc);
  return exec_args{in,
                   pc + static_cast<u32>(in->length),
                   m68k_cursor{in, 1, 2},
                   in->words[0],
                   in->size,
                   in->ea,
                   (static_cast<u32>(in->ea) >> 3) & 7,
                   static_cast<u32>(in->reg) & 7};
}

// Every kind, size and addressing mode: the reference executor that the
// specialised handlers stand in for on the common cases.
i32 execute_generic(const m68k_insn* in, u32* next_pc) {
  exec_args x = exec_args_of(in);
  *next_pc = x.next;
  if (const i32 status = group_of(in->kind)(x); status != 0) return status;
  *next_pc = x.next;
  return 0;
}

}  // namespace

// ---- Specialised handlers ----------------------------------------------------
//
// The common instructions get handlers of their own, one per kind, operand
// size and addressing-mode class, so that the size masks, the extension-word
// positions and the addressing arithmetic are constants. Each does exactly
// what execute_generic does for the same record, in the same order of
// register updates and bus accesses.

namespace {

// Addressing-mode classes: modes 0-6, then mode 7 registers 0-4.
enum : u32 {
  C_D = 0, C_A = 1, C_IND = 2, C_POST = 3, C_PRE = 4, C_D16 = 5, C_IDX = 6,
  C_ABSW = 7, C_ABSL = 8, C_PCD = 9, C_PCX = 10, C_IMM = 11, C_COUNT = 12,
};

inline u32 ea_class(i32 ea) {
  const u32 mode = (static_cast<u32>(ea) >> 3) & 7, r = static_cast<u32>(ea) & 7;
  if (mode < 7) return mode;
  return r <= 4 ? 7 + r : C_COUNT;
}

// Extension words of one operand of class C and size S.
constexpr u32 ext_words(u32 c, i32 s) {
  if (c == C_ABSL) return 2;
  if (c == C_IMM) return s == M68K_SZ_L ? 2 : 1;
  return c >= C_D16 ? 1 : 0;
}

template <i32 S> constexpr u32 mask_of = S == M68K_SZ_B ? 0xFFu : S == M68K_SZ_W ? 0xFFFFu : 0xFFFFFFFFu;

template <i32 S> [[gnu::always_inline]] inline u32 read_at(u32 a) {
  if constexpr (S == M68K_SZ_L) return m68k_bus_read32(a);
  else if constexpr (S == M68K_SZ_W) return m68k_bus_read16(a);
  else return m68k_bus_read8(a);
}

template <i32 S> [[gnu::always_inline]] inline void write_at(u32 a, u32 v) {
  if constexpr (S == M68K_SZ_L) m68k_bus_write32(a, v);
  else if constexpr (S == M68K_SZ_W) m68k_bus_write16(a, static_cast<u16>(v));
  else m68k_bus_write8(a, static_cast<u8>(v));
}

template <i32 S> [[gnu::always_inline]] inline void write_d(u32 r, u32 v) {
  u32& d = D(r);
  if constexpr (S == M68K_SZ_B) d = (d & 0xFFFFFF00u) | (v & 0xFFu);
  else if constexpr (S == M68K_SZ_W) d = (d & 0xFFFF0000u) | (v & 0xFFFFu);
  else d = v;
}

// Address of a memory operand of classes d16(An) to d8(PC,Xn) whose first
// extension word is words[i].
template <u32 C> [[gnu::always_inline]] inline u32 address_of(const m68k_insn* in, u32 i, u32 r) {
  if constexpr (C == C_D16) return A(r) + sext16(in->words[i]);
  else if constexpr (C == C_IDX) return A(r) + brief_ext(in->words[i]);
  else if constexpr (C == C_ABSW) return sext16(in->words[i]);
  else if constexpr (C == C_ABSL) return words32(in, i);
  else if constexpr (C == C_PCD) return static_cast<u32>(in->pc) + 2 * i + sext16(in->words[i]);
  else if constexpr (C == C_PCX) return static_cast<u32>(in->pc) + 2 * i + brief_ext(in->words[i]);
  else return 0;
}

// Address of a memory operand of class C and size S that is read, with the
// register update of (An)+ and -(An); the read of a read-modify-write leaves
// (An)+ for the write to advance.
template <u32 C, i32 S, bool RMW> [[gnu::always_inline]] inline u32 read_address(const m68k_insn* in, u32 i, u32 r) {
  if constexpr (C == C_IND) return A(r);
  else if constexpr (C == C_POST) {
    const u32 a = A(r);
    if constexpr (!RMW) A(r) = a + ea_step(S, r);
    return a;
  } else if constexpr (C == C_PRE) {
    A(r) -= ea_step(S, r);
    return A(r);
  } else {
    return address_of<C>(in, i, r);
  }
}

// The same for a memory operand that is written; the write of a
// read-modify-write keeps the -(An) of its read.
template <u32 C, i32 S, bool RMW> [[gnu::always_inline]] inline u32 write_address(const m68k_insn* in, u32 i, u32 r) {
  if constexpr (C == C_IND) return A(r);
  else if constexpr (C == C_POST) {
    const u32 a = A(r);
    A(r) = a + ea_step(S, r);
    return a;
  } else if constexpr (C == C_PRE) {
    if constexpr (!RMW) A(r) -= ea_step(S, r);
    return A(r);
  } else {
    return address_of<C>(in, i, r);
  }
}

// Operand read of class C and size S (extension words from words[i]).
template <u32 C, i32 S, bool RMW = false> [[gnu::always_inline]] inline u32 read_op(const m68k_insn* in, u32 i, u32 r) {
  if constexpr (C == C_D) return D(r);
  else if constexpr (C == C_A) return A(r);
  else if constexpr (C == C_IMM) {
    if constexpr (S == M68K_SZ_L) return words32(in, i);
    else if constexpr (S == M68K_SZ_B) return in->words[i] & 0xFFu;
    else return in->words[i];
  } else {
    return read_at<S>(read_address<C, S, RMW>(in, i, r));
  }
}

// Operand write of class C (a data register or memory; never An, PC-relative
// or immediate, which the generic executor handles).
template <u32 C, i32 S, bool RMW = false> [[gnu::always_inline]] inline void write_op(const m68k_insn* in, u32 i, u32 r, u32 v) {
  static_assert(C != C_A && C < C_PCD, "not a writable class");
  if constexpr (C == C_D) write_d<S>(r, v);
  else write_at<S>(write_address<C, S, RMW>(in, i, r), v);
}

// Read-modify-write of the operand whose first extension word is words[i]; a
// long in memory is the bus's read-modify-write.
template <u32 C, i32 S, typename Op> [[gnu::always_inline]] inline void rmw_op(const m68k_insn* in, u32 i, u32 r, Op op) {
  if constexpr (S == M68K_SZ_L && C != C_D) {
    m68k_bus_modify32(read_address<C, S, true>(in, i, r), [in, i, r] { return write_address<C, S, true>(in, i, r); }, op);
  } else {
    const u32 v = read_op<C, S, true>(in, i, r) & mask_of<S>;
    write_op<C, S, true>(in, i, r, op(v));
  }
}

inline u32 ea_reg(const m68k_insn* in) { return static_cast<u32>(in->ea) & 7; }
inline u32 the_reg(const m68k_insn* in) { return static_cast<u32>(in->reg) & 7; }
// An instruction done: the handler around the body moves the PC register on
// to the next one (the entry's next_pc).
inline i32 done(const m68k_insn*) { return 0; }

// The classes a destination may have in the handlers: D, then memory.
constexpr u32 dst_classes[8] = {C_D, C_IND, C_POST, C_PRE, C_D16, C_IDX, C_ABSW, C_ABSL};
constexpr i32 dst_index(u32 c) {
  for (i32 i = 0; i < 8; i++) {
    if (dst_classes[i] == c) return i;
  }
  return -1;
}

// Arithmetic and logic operations of the two-operand handlers.
enum : u32 { OP_ADD, OP_SUB, OP_AND, OP_OR, OP_EOR, OP_CMP, OP_COUNT };

template <u32 OP, i32 S> inline u32 alu(u32 d, u32 s) {
  constexpr u32 m = mask_of<S>;
  if constexpr (OP == OP_ADD) {
    const u32 r = (d + s) & m;
    flags_add(d, s, S);
    return r;
  } else if constexpr (OP == OP_SUB) {
    const u32 r = (d - s) & m;
    flags_sub(d, s, S);
    return r;
  } else if constexpr (OP == OP_CMP) {
    flags_cmp(d, s, S);
    return d;
  } else {
    const u32 r = (OP == OP_AND ? d & s : OP == OP_OR ? d | s : d ^ s) & m;
    flags_logic(r, S);
    return r;
  }
}

// ---- Quick operands ----------------------------------------------------------
//
// A quick body works out every memory operand's address first (with the
// register update of (An)+ and -(An) as the plain body leaves it), then
// tests the accesses: when one needs more than the quick path gives, the
// register updates are undone and the body answers false before anything
// else changed. Register values are read in the plain body's order with
// respect to those updates.

constexpr bool in_memory(u32 c) { return c >= C_IND && c <= C_PCX; }
constexpr bool moves_reg(u32 c) { return c == C_POST || c == C_PRE; }

#ifndef M68K_FLAT_BUS

template <i32 S> constexpr u32 bytes_of = S == M68K_SZ_B ? 1u : S == M68K_SZ_W ? 2u : 4u;

enum : u32 { Q_READ, Q_WRITE, Q_MODIFY };

// A memory operand of class C: its 24-bit address, the host bytes (null when
// not quick), and the address register value before its update.
struct quick_operand {
  u32 a;
  u32 old;
  u8* p;
};

template <u32 C, i32 S, u32 ROLE> [[gnu::always_inline]] inline quick_operand quick_plan(const m68k_insn* in, u32 i, u32 r) {
  quick_operand q{};
  if constexpr (moves_reg(C)) q.old = A(r);
  u32 a;
  if constexpr (ROLE == Q_READ) {
    a = read_address<C, S, false>(in, i, r);
  } else if constexpr (ROLE == Q_WRITE) {
    a = write_address<C, S, false>(in, i, r);
  } else {
    a = read_address<C, S, true>(in, i, r);
    (void)write_address<C, S, true>(in, i, r);
  }
  q.a = a & 0xFFFFFF;
  if constexpr (ROLE == Q_READ) q.p = const_cast<u8*>(m68k_quick::read_at<bytes_of<S>>(q.a));
  else q.p = m68k_quick::write_at<bytes_of<S>>(q.a);
  return q;
}

template <u32 C> [[gnu::always_inline]] inline void quick_undo(const quick_operand& q, u32 r) {
  if constexpr (moves_reg(C)) A(r) = q.old;
}

// Whether the planned read can be quick, its tracker step taken when it can
// (the last test of an instruction's accesses: nothing else changed when
// false).
template <i32 S> [[gnu::always_inline]] inline bool read_quick(const quick_operand& q) {
  return q.p != nullptr && m68k_quick::track_read<bytes_of<S>>(q.a);
}

template <i32 S> [[gnu::always_inline]] inline u32 quick_read(const quick_operand& q) {
  m68k_quick::read_books<bytes_of<S>>(q.a);
  return m68k_quick::load<bytes_of<S>>(q.p);
}

template <i32 S> [[gnu::always_inline]] inline void quick_write(const quick_operand& q, u32 v) {
  m68k_quick::write_books<bytes_of<S>>(q.a);
  m68k_quick::store<bytes_of<S>>(q.p, v);
}

// The source operand of class C for a body that reads one: quick when in
// memory (false when it cannot be), else as the plain body reads it.
template <u32 C, i32 S> [[gnu::always_inline]] inline bool quick_source(const m68k_insn* in, u32 i, u32 r, u32* v) {
  if constexpr (in_memory(C)) {
    const quick_operand q = quick_plan<C, S, Q_READ>(in, i, r);
    if (!read_quick<S>(q)) [[unlikely]] {
      quick_undo<C>(q, r);
      return false;
    }
    *v = quick_read<S>(q);
  } else {
    *v = read_op<C, S>(in, i, r);
  }
  return true;
}

// Read-modify-write of a destination of class C with op.
template <u32 C, i32 S, typename Op> [[gnu::always_inline]] inline bool quick_modify(const m68k_insn* in, u32 i, u32 r, Op op) {
  if constexpr (in_memory(C)) {
    const quick_operand q = quick_plan<C, S, Q_MODIFY>(in, i, r);
    if (!read_quick<S>(q)) [[unlikely]] {
      quick_undo<C>(q, r);
      return false;
    }
    // Both accesses happen at the same clock: one charge serves them.
    m68k_quick::read_books<bytes_of<S>, false>(q.a);
    const u32 v = m68k_quick::load<bytes_of<S>>(q.p) & mask_of<S>;
    m68k_quick::write_books<bytes_of<S>>(q.a);
    m68k_quick::store<bytes_of<S>>(q.p, op(v));
  } else {
    rmw_op<C, S>(in, i, r, op);
  }
  return true;
}

#endif

// The source operand of a body, quick (Q) or through the bus.
template <bool Q, u32 C, i32 S> [[gnu::always_inline]] inline bool source(const m68k_insn* in, u32 i, u32 r, u32* v) {
#ifndef M68K_FLAT_BUS
  if constexpr (Q) return quick_source<C, S>(in, i, r, v);
#endif
  *v = read_op<C, S>(in, i, r);
  return true;
}

// Read-modify-write of a body's destination, quick (Q) or through the bus.
template <bool Q, u32 C, i32 S, typename Op> [[gnu::always_inline]] inline bool modify(const m68k_insn* in, u32 i, u32 r, Op op) {
#ifndef M68K_FLAT_BUS
  if constexpr (Q) return quick_modify<C, S>(in, i, r, op);
#endif
  rmw_op<C, S>(in, i, r, op);
  return true;
}

template <u32 SC, u32 DI, i32 S> i32 h_move(const m68k_insn* in) {
  constexpr u32 DC = dst_classes[DI];
  const u32 v = read_op<SC, S>(in, 1, ea_reg(in)) & mask_of<S>;
  write_op<DC, S>(in, 1 + ext_words(SC, S), in->dst_ea & 7, v);
  flags_logic(v, S);
  return done(in);
}

#ifndef M68K_FLAT_BUS
// MOVE with its one or two memory operands quick.
template <u32 SC, u32 DI, i32 S> bool q_move(const m68k_insn* in) {
  constexpr u32 DC = dst_classes[DI];
  const u32 rs = ea_reg(in), rd = in->dst_ea & 7;
  if constexpr (!in_memory(DC)) {
    u32 v;
    if (!quick_source<SC, S>(in, 1, rs, &v)) [[unlikely]]
      return false;
    v &= mask_of<S>;
    write_d<S>(rd, v);
    flags_logic(v, S);
  } else {
    u32 v = 0;
    if constexpr (!in_memory(SC)) v = read_op<SC, S>(in, 1, rs) & mask_of<S>;
    quick_operand s{};
    if constexpr (in_memory(SC)) s = quick_plan<SC, S, Q_READ>(in, 1, rs);
    const quick_operand d = quick_plan<DC, S, Q_WRITE>(in, 1 + ext_words(SC, S), rd);
    bool ok = d.p != nullptr;
    if constexpr (in_memory(SC)) ok = ok && read_quick<S>(s);
    if (!ok) [[unlikely]] {
      quick_undo<DC>(d, rd);
      quick_undo<SC>(s, rs);
      return false;
    }
    if constexpr (in_memory(SC)) v = quick_read<S>(s) & mask_of<S>;
    quick_write<S>(d, v);
    flags_logic(v, S);
  }
  done(in);
  return true;
}
#else
template <u32 SC, u32 DI, i32 S> bool q_move(const m68k_insn*) { return false; }
#endif


i32 h_moveq(const m68k_insn* in) {
  D(the_reg(in)) = in->imm;
  flags_logic(in->imm, M68K_SZ_L);
  return done(in);
}

template <u32 SC> i32 h_lea(const m68k_insn* in) {
  A(the_reg(in)) = SC == C_IND ? A(ea_reg(in)) : address_of<SC>(in, 1, ea_reg(in));
  return done(in);
}

// The bodies below answer false only when quick (Q) and the instruction is
// one for the plain path (nothing done); h_ and q_ name their two forms.
#define M68K_BODY_FORMS(fn, params, args)                                      \
  template <params> i32 h_##fn(const m68k_insn* in) { return b_##fn<false, args>(in) ? 0 : 1; } \
  template <params> bool q_##fn(const m68k_insn* in) { return b_##fn<true, args>(in); }

template <bool Q, u32 SC, i32 S> bool b_movea(const m68k_insn* in) {
  u32 v;
  if (!source<Q, SC, S>(in, 1, ea_reg(in), &v)) [[unlikely]]
    return false;
  A(the_reg(in)) = S == M68K_SZ_W ? sext16(v) : v;
  return true;
}

// <ea> op Dn -> Dn (ADD, SUB, AND, OR) and CMP <ea>,Dn.
template <bool Q, u32 OP, u32 SC, i32 S> bool b_alu_to_d(const m68k_insn* in) {
  const u32 reg = the_reg(in);
  u32 s;
  if (!source<Q, SC, S>(in, 1, ea_reg(in), &s)) [[unlikely]]
    return false;
  if constexpr (OP == OP_AND || OP == OP_OR) {
    write_d<S>(reg, alu<OP, S>(D(reg), s));
  } else {
    const u32 r = alu<OP, S>(D(reg) & mask_of<S>, s & mask_of<S>);
    if constexpr (OP != OP_CMP) write_d<S>(reg, r);
  }
  return true;
}

// Dn op <ea> -> <ea> (ADD, SUB, AND, OR, EOR).
template <bool Q, u32 OP, u32 DI, i32 S> bool b_alu_to_ea(const m68k_insn* in) {
  const u32 s = (OP == OP_ADD || OP == OP_SUB) ? D(the_reg(in)) & mask_of<S> : D(the_reg(in));
  return modify<Q, dst_classes[DI], S>(in, 1, ea_reg(in), [s](u32 d) { return alu<OP, S>(d, s); });
}

// ORI ANDI EORI ADDI SUBI #imm,<ea>.
template <bool Q, u32 OP, u32 DI, i32 S> bool b_imm_to_ea(const m68k_insn* in) {
  const u32 s = in->imm;
  return modify<Q, dst_classes[DI], S>(in, 1 + ext_words(C_IMM, S), ea_reg(in), [s](u32 d) { return alu<OP, S>(d, s); });
}

template <bool Q, u32 SC, i32 S> bool b_cmpi(const m68k_insn* in) {
  u32 d;
  if (!source<Q, SC, S>(in, 1 + ext_words(C_IMM, S), ea_reg(in), &d)) [[unlikely]]
    return false;
  alu<OP_CMP, S>(d & mask_of<S>, in->imm);
  return true;
}

template <bool Q, bool ADD, u32 DI, i32 S> bool b_quick(const m68k_insn* in) {
  const u32 s = in->imm;
  return modify<Q, dst_classes[DI], S>(in, 1, ea_reg(in), [s](u32 d) { return alu<ADD ? OP_ADD : OP_SUB, S>(d, s); });
}

template <bool ADD> i32 h_quick_a(const m68k_insn* in) {
  u32& a = A(ea_reg(in));
  a = ADD ? a + in->imm : a - in->imm;
  return done(in);
}

// ADDA SUBA CMPA.
template <bool Q, u32 OP, u32 SC, i32 S> bool b_alu_a(const m68k_insn* in) {
  u32 v;
  if (!source<Q, SC, S>(in, 1, ea_reg(in), &v)) [[unlikely]]
    return false;
  const u32 s = sext(v, S);
  u32& a = A(the_reg(in));
  if constexpr (OP == OP_CMP) flags_cmp(a, s, M68K_SZ_L);
  else a = OP == OP_ADD ? a + s : a - s;
  return true;
}

template <bool Q, u32 SC, i32 S> bool b_tst(const m68k_insn* in) {
  u32 v;
  if (!source<Q, SC, S>(in, 1, ea_reg(in), &v)) [[unlikely]]
    return false;
  flags_logic(v, S);
  return true;
}

template <bool Q, u32 DI, i32 S> bool b_clr(const m68k_insn* in) {
  if (!modify<Q, dst_classes[DI], S>(in, 1, ea_reg(in), [](u32) { return 0u; })) [[unlikely]]
    return false;
  flags_logic(0, S);
  return true;
}

template <bool Q, bool SIGNED, u32 SC> bool b_mul(const m68k_insn* in) {
  u32 v;
  if (!source<Q, SC, M68K_SZ_W>(in, 1, ea_reg(in), &v)) [[unlikely]]
    return false;
  const u32 s = v & 0xFFFF;
  const u32 reg = the_reg(in);
  const u32 d = D(reg) & 0xFFFF;
  const u32 r = SIGNED ? static_cast<u32>(static_cast<i32>(static_cast<i16>(s)) * static_cast<i32>(static_cast<i16>(d)))
                       : s * d;
  D(reg) = r;
  flags_logic(r, M68K_SZ_L);
  return true;
}

#define M68K_COMMA ,
M68K_BODY_FORMS(movea, u32 SC M68K_COMMA i32 S, SC M68K_COMMA S)
M68K_BODY_FORMS(alu_to_d, u32 OP M68K_COMMA u32 SC M68K_COMMA i32 S, OP M68K_COMMA SC M68K_COMMA S)
M68K_BODY_FORMS(alu_to_ea, u32 OP M68K_COMMA u32 DI M68K_COMMA i32 S, OP M68K_COMMA DI M68K_COMMA S)
M68K_BODY_FORMS(imm_to_ea, u32 OP M68K_COMMA u32 DI M68K_COMMA i32 S, OP M68K_COMMA DI M68K_COMMA S)
M68K_BODY_FORMS(cmpi, u32 SC M68K_COMMA i32 S, SC M68K_COMMA S)
M68K_BODY_FORMS(quick, bool ADD M68K_COMMA u32 DI M68K_COMMA i32 S, ADD M68K_COMMA DI M68K_COMMA S)
M68K_BODY_FORMS(alu_a, u32 OP M68K_COMMA u32 SC M68K_COMMA i32 S, OP M68K_COMMA SC M68K_COMMA S)
M68K_BODY_FORMS(tst, u32 SC M68K_COMMA i32 S, SC M68K_COMMA S)
M68K_BODY_FORMS(clr, u32 DI M68K_COMMA i32 S, DI M68K_COMMA S)
M68K_BODY_FORMS(mul, bool SIGNED M68K_COMMA u32 SC, SIGNED M68K_COMMA SC)
#undef M68K_COMMA
#undef M68K_BODY_FORMS

// Register shifts and rotates; the count is immediate or in a register.
// do_shift of kind K for a count n with 1 <= n < width (every immediate count
// of a word or long shift): only the one case that applies.
template <u32 K, i32 S> inline u32 shift_small(u32 v, u32 n) {
  constexpr u32 w = S == M68K_SZ_W ? 16 : 32;
  constexpr u32 mask = mask_of<S>;
  constexpr u32 msb = 1u << (w - 1);
  const u16 sr = m68k_regs.sr;
  u32 res, c, x = 0, vf = 0;
  if constexpr (K == M68K_ROL || K == M68K_ROR) x = x_now();
  if constexpr (K == M68K_LSL || K == M68K_ASL) {
    res = (v << n) & mask;
    c = x = (v >> (w - n)) & 1;
    if constexpr (K == M68K_ASL) {
      const u32 top = (mask >> (w - n - 1)) << (w - n - 1) & mask;
      const u32 t = v & top;
      vf = t != 0 && t != top;
    }
  } else if constexpr (K == M68K_LSR || K == M68K_ASR) {
    res = v >> n;
    if constexpr (K == M68K_ASR) {
      if (v & msb) res |= (mask << (w - n)) & mask;
    }
    c = x = (v >> (n - 1)) & 1;
  } else if constexpr (K == M68K_ROL) {
    res = ((v << n) | (v >> (w - n))) & mask;
    c = res & 1;
  } else {
    static_assert(K == M68K_ROR);
    res = ((v >> n) | (v << (w - n))) & mask;
    c = (res & msb) != 0;
  }
  m68k_regs.sr = static_cast<u16>((sr & ~0x1F) | nz_bits(res, S) | c | (vf << 1) | (x << 4));
  m68k_lazy.pending = LAZY_NONE;
  m68k_lazy.x_pending = 0;
  return res;
}

template <u32 K, i32 S, bool REG_COUNT> i32 h_shift(const m68k_insn* in) {
  const u32 n = REG_COUNT ? (D(static_cast<u32>(in->ea)) & 63) : in->imm;
  const u32 reg = the_reg(in);
  if constexpr (!REG_COUNT && S != M68K_SZ_B && K != M68K_ROXL && K != M68K_ROXR) {
    if (n - 1 < 8) [[likely]] {
      write_d<S>(reg, shift_small<K, S>(D(reg) & mask_of<S>, n));
      return done(in);
    }
  }
  write_d<S>(reg, do_shift(K, D(reg) & mask_of<S>, n, S));
  return done(in);
}

template <u32 COND> i32 h_bcc(const m68k_insn* in) {
  m68k_regs.pc = cond_now(COND) ? static_cast<u32>(in->target)
                                             : static_cast<u32>(in->pc) + static_cast<u32>(in->length);
  return 0;
}

template <u32 COND> i32 h_dbcc(const m68k_insn* in) {
  u32 next = static_cast<u32>(in->pc) + static_cast<u32>(in->length);
  if (!cond_now(COND)) {
    u32& d = D(the_reg(in));
    const u32 low = (d - 1) & 0xFFFF;
    d = (d & 0xFFFF0000u) | low;
    if (low != 0xFFFF) next = static_cast<u32>(in->target);
  }
  m68k_regs.pc = next;
  return 0;
}

i32 h_bsr(const m68k_insn* in) {
  m68k_interp_note_target(static_cast<u32>(in->target));
  A(7) -= 4;
  m68k_bus_write32(A(7), static_cast<u32>(in->pc) + static_cast<u32>(in->length));
  m68k_regs.pc = static_cast<u32>(in->target);
  return 0;
}

template <bool CALL, u32 SC> i32 h_jump(const m68k_insn* in) {
  const u32 t = SC == C_IND ? A(ea_reg(in)) : address_of<SC>(in, 1, ea_reg(in));
  m68k_interp_note_target(t);
  if constexpr (CALL) {
    A(7) -= 4;
    m68k_bus_write32(A(7), static_cast<u32>(in->pc) + static_cast<u32>(in->length));
  }
  m68k_regs.pc = t;
  return 0;
}

i32 h_rts(const m68k_insn*) {
  m68k_regs.pc = m68k_bus_read32(A(7));
  A(7) += 4;
  return 0;
}

i32 h_nop(const m68k_insn* in) { return done(in); }

// A BRA that stays in its area: its entry's next PC is the target.
i32 h_bra_staying(const m68k_insn* in) { return done(in); }

// A group of the general executor as a handler body: the PC register is set
// only when the instruction completed, and an operand write it did not
// perform ends the run like an instruction it does not execute. The groups
// read and write SR as a whole, so the pending condition codes are worked
// out first.
template <exec_group G> i32 h_group(const m68k_insn* in) {
  m68k_interp_settle_flags();
  m68k_interp_unimpl = 0;
  exec_args x = exec_args_of(in);
  if (const i32 status = G(x); status != 0) return status;
  if (m68k_interp_unimpl) return not_executed(in);
  m68k_regs.pc = x.next;
  return 0;
}

// ---- Threaded dispatch ------------------------------------------------------
//
// Every handler is a body (above) followed by the dispatch of the next
// instruction: the count, the cycle charge against the chain's budget, and,
// for a plain cached entry at the new PC, a jump to its handler. Anything
// else (a miss, an entry that needs attention, the count or the budget
// spent) writes the chain's counters back and goes back to the loop that
// entered the chain, which looks at the PC register.
//
// Handlers whose instruction reaches memory have a quick body beside the
// plain one: it works out every address of the instruction first and, when
// each access is to work RAM or the ROM image with nothing to do but its
// bookkeeping (see m68k_quick in core/m68k_interp_bus.h), does the
// instruction with those; otherwise, before any effect, it hands the whole
// instruction to the plain body. The plain bodies and the general executor
// run with the counters written back (their accesses may yield, tick or
// report), charge their instruction as the core does, and work the chain's
// counters out again before handing over.

#ifndef M68K_FLAT_BUS
// The cycle charge past tick_at: the tick sees SR as it is.
[[gnu::noinline]] i32 chain_tick(u32 n) {
  m68k_interp_settle_flags();
  glue_cycle_tick_after(n);
  return M68K_CHAIN_EXIT;
}

// The charge of an instruction whose counts are in the core's variables,
// and its tick when it reached tick_at.
inline bool book_exact(u32 n) {
  glue_book(n);
  return static_cast<i32>(cycle_accum - glue_deferred.tick_at) >= 0;
}

// The chain's count is spent: the instruction is charged (unless it ran for
// m68k_interp_execute) and the loop takes over. `live`: the chain's counters
// hold the counts (the quick dispatch), else the core's variables do.
template <bool LIVE> [[gnu::noinline]] i32 chain_count_spent(const m68k_cache_entry* e) {
  if (m68k_chain.mode == M68K_CHAIN_EXECUTE) {
    if constexpr (LIVE) {
      m68k_chain.left = 0;  // not counted
      m68k_chain_sync();
      m68k_chain.left = -1;
    }
    return M68K_CHAIN_EXIT;
  }
  const u32 n = e->cycles;
  if constexpr (LIVE) {
    m68k_chain_sync();  // counts this instruction
    cycle_clock += n;
    cycle_accum += n;
    if (static_cast<i32>(cycle_accum - glue_deferred.tick_at) >= 0) [[unlikely]]
      return chain_tick(n);
    return M68K_CHAIN_EXIT;
  } else {
    if (book_exact(n)) [[unlikely]]
      return chain_tick(n);
    return M68K_CHAIN_EXIT;
  }
}

// The chain's budget is spent (its instruction charged): the tick when the
// accumulator reached tick_at, else the loop works the budget out again.
[[gnu::noinline]] i32 chain_budget_spent(u32 n) {
  m68k_chain_sync();
  if (static_cast<i32>(cycle_accum - glue_deferred.tick_at) >= 0) return chain_tick(n);
  return M68K_CHAIN_EXIT;
}

[[gnu::noinline]] i32 chain_leave_to_loop() {
  m68k_chain_sync();
  return M68K_CHAIN_EXIT;
}

// The next instruction's handler when its entry is a plain cached one, with
// the PC tested against the end of runnable memory first for JUMPS.
// Straight-line code finds the next entry's slot in its own.
template <bool JUMPS, bool LIVE> [[gnu::always_inline]] inline i32 hand_over(const m68k_cache_entry* e) {
  const u32 pc = m68k_regs.pc;
  m68k_cache_entry* next;
  if constexpr (JUMPS) {
    if (pc >= m68k_chain.pc_limit) [[unlikely]]
      return LIVE ? chain_leave_to_loop() : M68K_CHAIN_EXIT;
    next = m68k_slot_of(pc);
  } else {
    next = e->next;
  }
  if (next->key != pc) [[unlikely]]
    return LIVE ? chain_leave_to_loop() : M68K_CHAIN_EXIT;
  return next->run(next);
}

// After a plain body (counts in the core's variables): the exact charge,
// then the chain's counters from them.
template <bool JUMPS> [[gnu::noinline]] i32 chain_next_exact(m68k_cache_entry* e) {
  if (--m68k_chain.left < 0) [[unlikely]]
    return chain_count_spent<false>(e);
  const u32 n = e->cycles;
  if (book_exact(n)) [[unlikely]]
    return chain_tick(n);
  m68k_chain_rebase();
  return hand_over<JUMPS, false>(e);
}
#endif

// After the instruction of e: JUMPS for handlers that may move the PC
// anywhere, which test it against the end of runnable memory (straight-line
// code cannot run from ROM into work RAM).
template <bool JUMPS> [[gnu::always_inline]] inline i32 chain_next(m68k_cache_entry* e) {
#ifdef M68K_FLAT_BUS
  (void)e;
  return M68K_CHAIN_EXIT;
#else
  if (--m68k_chain.left < 0) [[unlikely]]
    return chain_count_spent<true>(e);
  const u32 n = e->cycles;
  cycle_clock += n;
  if ((m68k_chain.budget -= static_cast<i32>(n)) < 0) [[unlikely]]
    return chain_budget_spent(n);
  return hand_over<JUMPS, true>(e);
#endif
}

// The body of a handler: runs one instruction, sets the PC register to the
// next PC when it completed; 0, or 1 when not executed.
using m68k_body = i32 (*)(const m68k_insn* in);
// A quick body: false when it did nothing, the instruction being one for
// the plain body.
using m68k_quick_body = bool (*)(const m68k_insn* in);

// The bodies of straight-line instructions leave the PC register to their
// handler.
template <m68k_body BODY, bool JUMPS = false> i32 threaded(m68k_cache_entry* e) {
  if (BODY(&e->in) != 0) [[unlikely]]
    return 1;
  if constexpr (!JUMPS) m68k_regs.pc = e->next_pc;
  return chain_next<JUMPS>(e);
}

// A plain body with the counts in the core's variables; the entry is the
// one executing while its accesses may run other code (see
// m68k_chain_state).
template <m68k_body BODY, bool JUMPS = false> [[gnu::noinline]] i32 threaded_plain(m68k_cache_entry* e) {
#ifdef M68K_FLAT_BUS
  return threaded<BODY, JUMPS>(e);
#else
  m68k_chain_sync();
  m68k_chain.executing = e;
  if (BODY(&e->in) != 0) [[unlikely]]
    return 1;
  if constexpr (!JUMPS) m68k_regs.pc = e->next_pc;
  return chain_next_exact<JUMPS>(e);
#endif
}

// A handler whose instruction may reach memory (MEMORY) in front of its
// plain body.
template <m68k_body BODY, m68k_quick_body QUICK, bool MEMORY> i32 threaded_quick(m68k_cache_entry* e) {
#ifdef M68K_FLAT_BUS
  (void)QUICK;
  return threaded<BODY>(e);
#else
  if constexpr (!MEMORY) {
    (void)QUICK;
    return threaded<BODY>(e);
  } else {
    if (m68k_chain.quick == 0 || !QUICK(&e->in)) [[unlikely]]
      return threaded_plain<BODY>(e);
    m68k_regs.pc = e->next_pc;
    return chain_next<false>(e);
  }
#endif
}

// ---- Handler tables ---------------------------------------------------------

using seq_src = std::make_integer_sequence<u32, C_COUNT>;
using seq_dst = std::make_integer_sequence<u32, 8>;
template <typename T, size_t N> using arr = std::array<T, N>;
using H = m68k_thread;

template <u32 SC, i32 S, u32... DI> constexpr arr<H, 8> move_row(std::integer_sequence<u32, DI...>) {
  return {&threaded_quick<h_move<SC, DI, S>, &q_move<SC, DI, S>,
                          in_memory(SC) || in_memory(dst_classes[DI])>...};
}
template <i32 S, u32... SC> constexpr arr<arr<H, 8>, C_COUNT> move_size(std::integer_sequence<u32, SC...>) {
  return {move_row<SC, S>(seq_dst{})...};
}
constexpr arr<arr<arr<H, 8>, C_COUNT>, 3> move_table = {move_size<0>(seq_src{}), move_size<1>(seq_src{}),
                                                        move_size<2>(seq_src{})};

// Tables indexed [size][source class] of a handler template.
#define M68K_SRC_TABLE(name, fn, ...)                                                                   \
  template <i32 S, u32... SC> constexpr arr<H, C_COUNT> name##_size(std::integer_sequence<u32, SC...>) { \
    return {&threaded_quick<h_##fn<__VA_ARGS__>, &q_##fn<__VA_ARGS__>, in_memory(SC)>...};     \
  }                                                                                                    \
  constexpr arr<arr<H, C_COUNT>, 3> name = {name##_size<0>(seq_src{}), name##_size<1>(seq_src{}),       \
                                            name##_size<2>(seq_src{})}
// Tables indexed [size][destination index] of a handler template.
#define M68K_DST_TABLE(name, fn, ...)                                                                   \
  template <i32 S, u32... DI> constexpr arr<H, 8> name##_size(std::integer_sequence<u32, DI...>) {     \
    return {&threaded_quick<h_##fn<__VA_ARGS__>, &q_##fn<__VA_ARGS__>, in_memory(dst_classes[DI])>...}; \
  }                                                                                                \
  constexpr arr<arr<H, 8>, 3> name = {name##_size<0>(seq_dst{}), name##_size<1>(seq_dst{}),         \
                                      name##_size<2>(seq_dst{})}

M68K_SRC_TABLE(movea_table, movea, SC, S);
M68K_SRC_TABLE(add_d_table, alu_to_d, OP_ADD, SC, S);
M68K_SRC_TABLE(sub_d_table, alu_to_d, OP_SUB, SC, S);
M68K_SRC_TABLE(and_d_table, alu_to_d, OP_AND, SC, S);
M68K_SRC_TABLE(or_d_table, alu_to_d, OP_OR, SC, S);
M68K_SRC_TABLE(cmp_d_table, alu_to_d, OP_CMP, SC, S);
M68K_SRC_TABLE(adda_table, alu_a, OP_ADD, SC, S);
M68K_SRC_TABLE(suba_table, alu_a, OP_SUB, SC, S);
M68K_SRC_TABLE(cmpa_table, alu_a, OP_CMP, SC, S);
M68K_SRC_TABLE(tst_table, tst, SC, S);
M68K_SRC_TABLE(cmpi_table, cmpi, SC, S);
M68K_DST_TABLE(add_ea_table, alu_to_ea, OP_ADD, DI, S);
M68K_DST_TABLE(sub_ea_table, alu_to_ea, OP_SUB, DI, S);
M68K_DST_TABLE(and_ea_table, alu_to_ea, OP_AND, DI, S);
M68K_DST_TABLE(or_ea_table, alu_to_ea, OP_OR, DI, S);
M68K_DST_TABLE(eor_ea_table, alu_to_ea, OP_EOR, DI, S);
M68K_DST_TABLE(ori_table, imm_to_ea, OP_OR, DI, S);
M68K_DST_TABLE(andi_table, imm_to_ea, OP_AND, DI, S);
M68K_DST_TABLE(eori_table, imm_to_ea, OP_EOR, DI, S);
M68K_DST_TABLE(addi_table, imm_to_ea, OP_ADD, DI, S);
M68K_DST_TABLE(subi_table, imm_to_ea, OP_SUB, DI, S);
M68K_DST_TABLE(addq_table, quick, true, DI, S);
M68K_DST_TABLE(subq_table, quick, false, DI, S);
M68K_DST_TABLE(clr_table, clr, DI, S);
#undef M68K_SRC_TABLE
#undef M68K_DST_TABLE

template <u32... SC> constexpr arr<H, C_COUNT> mul_row(bool s, std::integer_sequence<u32, SC...>) {
  return s ? arr<H, C_COUNT>{&threaded_quick<h_mul<true, SC>, &q_mul<true, SC>, in_memory(SC)>...}
           : arr<H, C_COUNT>{&threaded_quick<h_mul<false, SC>, &q_mul<false, SC>, in_memory(SC)>...};
}
constexpr arr<H, C_COUNT> mulu_table = mul_row(false, seq_src{});
constexpr arr<H, C_COUNT> muls_table = mul_row(true, seq_src{});

template <u32... C> constexpr arr<H, 16> bcc_row(std::integer_sequence<u32, C...>) { return {&threaded<h_bcc<C>, true>...}; }
template <u32... C> constexpr arr<H, 16> dbcc_row(std::integer_sequence<u32, C...>) { return {&threaded<h_dbcc<C>, true>...}; }
constexpr arr<H, 16> bcc_table = bcc_row(std::make_integer_sequence<u32, 16>{});
constexpr arr<H, 16> dbcc_table = dbcc_row(std::make_integer_sequence<u32, 16>{});

// Shift kinds LSL..ROXR in kind order, by size and count form.
template <u32 K> constexpr arr<arr<H, 2>, 3> shift_kind() {
  return {arr<H, 2>{&threaded<h_shift<K, 0, false>>, &threaded<h_shift<K, 0, true>>},
          arr<H, 2>{&threaded<h_shift<K, 1, false>>, &threaded<h_shift<K, 1, true>>},
          arr<H, 2>{&threaded<h_shift<K, 2, false>>, &threaded<h_shift<K, 2, true>>}};
}
template <u32... K> constexpr arr<arr<arr<H, 2>, 3>, 8> shift_rows(std::integer_sequence<u32, K...>) {
  return {shift_kind<M68K_LSL + K>()...};
}
constexpr arr<arr<arr<H, 2>, 3>, 8> shift_table = shift_rows(std::make_integer_sequence<u32, 8>{});

// Control addressing classes of LEA, JSR and JMP.
inline H control_handler(u32 c, H ind, H d16, H idx, H absw, H absl, H pcd, H pcx) {
  switch (c) {
    case C_IND: return ind;
    case C_D16: return d16;
    case C_IDX: return idx;
    case C_ABSW: return absw;
    case C_ABSL: return absl;
    case C_PCD: return pcd;
    case C_PCX: return pcx;
    default: return nullptr;
  }
}
template <template <u32> class F> H control_of(u32 c) {
  return control_handler(c, F<C_IND>::f, F<C_D16>::f, F<C_IDX>::f, F<C_ABSW>::f, F<C_ABSL>::f, F<C_PCD>::f,
                         F<C_PCX>::f);
}
template <u32 C> struct lea_of { static constexpr H f = &threaded<h_lea<C>>; };
template <u32 C> struct jsr_of { static constexpr H f = &threaded_plain<h_jump<true, C>, true>; };
template <u32 C> struct jmp_of { static constexpr H f = &threaded<h_jump<false, C>, true>; };

// The general executor's handlers, by group.
H group_handler(exec_group g) {
  if (g == &exec_moves) return &threaded_plain<h_group<exec_moves>, true>;
  if (g == &exec_unary) return &threaded_plain<h_group<exec_unary>, true>;
  if (g == &exec_arith) return &threaded_plain<h_group<exec_arith>, true>;
  if (g == &exec_extended) return &threaded_plain<h_group<exec_extended>, true>;
  if (g == &exec_muldiv) return &threaded_plain<h_group<exec_muldiv>, true>;
  if (g == &exec_shifts) return &threaded_plain<h_group<exec_shifts>, true>;
  if (g == &exec_bits) return &threaded_plain<h_group<exec_bits>, true>;
  if (g == &exec_flow) return &threaded_plain<h_group<exec_flow>, true>;
  if (g == &exec_movem) return &threaded_plain<h_group<exec_movem>, true>;
  if (g == &exec_status) return &threaded_plain<h_group<exec_status>, true>;
  return &threaded_plain<h_group<exec_none>, true>;
}

// The specialised handler of a record, or null for the general executor.

H select(const m68k_insn* in) {
  const i32 sz = in->size;
  const bool sized = sz >= M68K_SZ_B && sz <= M68K_SZ_L;
  const u32 src = ea_class(in->ea);
  const i32 dst = in->ea >= 0 ? dst_index(src) : -1;  // the single EA as a destination
  const u16 op = in->words[0];
  switch (in->kind) {
    case M68K_MOVE: {
      const i32 di = dst_index(ea_class(static_cast<i32>(in->dst_ea)));
      if (sized && src < C_COUNT && di >= 0) return move_table[sz][src][di];
      break;
    }
    case M68K_MOVEA:
      if (sized && src < C_COUNT) return movea_table[sz][src];
      break;
    case M68K_MOVEQ: return &threaded<h_moveq>;
    case M68K_ADD:
    case M68K_SUB:
    case M68K_AND:
    case M68K_OR: {
      if (!sized) break;
      const bool to_ea = (op & 0x0100) != 0;
      const u32 k = in->kind;
      if (!to_ea && src < C_COUNT) {
        return (k == M68K_ADD ? add_d_table : k == M68K_SUB ? sub_d_table : k == M68K_AND ? and_d_table
                                                                                           : or_d_table)[sz][src];
      }
      if (to_ea && dst >= 0) {
        return (k == M68K_ADD ? add_ea_table : k == M68K_SUB ? sub_ea_table : k == M68K_AND ? and_ea_table
                                                                                             : or_ea_table)[sz][dst];
      }
      break;
    }
    case M68K_EOR:
      if (sized && dst >= 0) return eor_ea_table[sz][dst];
      break;
    case M68K_CMP:
      if (sized && src < C_COUNT) return cmp_d_table[sz][src];
      break;
    case M68K_ADDA:
    case M68K_SUBA:
    case M68K_CMPA:
      if (sized && src < C_COUNT) {
        return (in->kind == M68K_ADDA ? adda_table : in->kind == M68K_SUBA ? suba_table : cmpa_table)[sz][src];
      }
      break;
    case M68K_ADDQ:
    case M68K_SUBQ:
      if (src == C_A) return in->kind == M68K_ADDQ ? &threaded<h_quick_a<true>> : &threaded<h_quick_a<false>>;
      if (sized && dst >= 0) return (in->kind == M68K_ADDQ ? addq_table : subq_table)[sz][dst];
      break;
    case M68K_ORI:
    case M68K_ANDI:
    case M68K_EORI:
    case M68K_ADDI:
    case M68K_SUBI:
      if (sized && dst >= 0) {
        switch (in->kind) {
          case M68K_ORI: return ori_table[sz][dst];
          case M68K_ANDI: return andi_table[sz][dst];
          case M68K_EORI: return eori_table[sz][dst];
          case M68K_ADDI: return addi_table[sz][dst];
          default: return subi_table[sz][dst];
        }
      }
      break;
    case M68K_CMPI:
      if (sized && src < C_COUNT) return cmpi_table[sz][src];
      break;
    case M68K_TST:
      if (sized && src < C_COUNT) return tst_table[sz][src];
      break;
    case M68K_CLR:
      if (sized && dst >= 0) return clr_table[sz][dst];
      break;
    case M68K_MULU:
    case M68K_MULS:
      if (src < C_COUNT) return (in->kind == M68K_MULU ? mulu_table : muls_table)[src];
      break;
    case M68K_LSL:
    case M68K_LSR:
    case M68K_ASL:
    case M68K_ASR:
    case M68K_ROL:
    case M68K_ROR:
    case M68K_ROXL:
    case M68K_ROXR:
      if (!in->memory_shift && sized) return shift_table[in->kind - M68K_LSL][sz][in->ea >= 0 ? 1 : 0];
      break;
    case M68K_BRA: return m68k_branch_stays(in) ? &threaded<h_bra_staying> : bcc_table[0];
    case M68K_BCC: return bcc_table[(op >> 8) & 15];
    case M68K_DBCC: return dbcc_table[(op >> 8) & 15];
    case M68K_BSR: return &threaded_plain<h_bsr, true>;
    case M68K_LEA:
      if (H h = control_of<lea_of>(src)) return h;
      break;
    case M68K_JSR:
      if (H h = control_of<jsr_of>(src)) return h;
      break;
    case M68K_JMP:
      if (H h = control_of<jmp_of>(src)) return h;
      break;
    case M68K_RTS: return &threaded_plain<h_rts, true>;
    case M68K_NOP: return &threaded<h_nop>;
    default: break;
  }
  return nullptr;
}

}  // namespace

m68k_thread m68k_interp_thread(const m68k_insn* in) {
  if (const H h = select(in)) return h;
  return group_handler(group_of(in->kind));
}

void m68k_interp_note_coverage(u32 pc) { mark_coverage(pc); }

m68k_chain_saved m68k_chain_enter(u32 mode, u32 pc_limit) {
  m68k_interp_settle_flags();
  m68k_chain_state& c = m68k_chain;
  const m68k_chain_saved saved{c.left, c.run_rest, c.pc_limit, c.mode, c.executing};
  if (c.executing != nullptr) {
    if (c.suspended_count < M68K_CHAIN_NESTING) c.suspended[c.suspended_count] = c.executing;
    c.suspended_count++;
  }
  c.mode = mode;
  c.pc_limit = pc_limit;
  c.left = 0;
  c.run_rest = 0;
  c.executing = nullptr;
  return saved;
}

void m68k_chain_leave(const m68k_chain_saved& saved) {
  m68k_chain_state& c = m68k_chain;
  if (saved.executing != nullptr) c.suspended_count--;
  c.mode = saved.mode;
  c.pc_limit = saved.pc_limit;
  c.executing = saved.executing;
  if (saved.mode == M68K_CHAIN_RUN) {
    m68k_chain_arm_run();
  } else {
    c.left = saved.left;
    c.run_rest = saved.run_rest;
  }
}

void m68k_chain_sync() {
#ifndef M68K_FLAT_BUS
  const m68k_chain_state& c = m68k_chain;
  insn_count = c.insn_end - static_cast<u64>(c.left);
  cycle_accum = cycle_clock + c.accum_offset;
#endif
}

// The budget runs to the first of: the cycle tick (the accumulator reaching
// tick_at), and in a slice the clock of the exact budget check, which no
// quick access may reach. Quick accesses also want no write-watch hook (it
// sees every write), no battery RAM window (it comes first in the map) and
// the test seam off.
void m68k_chain_rebase() {
#ifndef M68K_FLAT_BUS
  m68k_chain_state& c = m68k_chain;
  c.insn_end = insn_count + static_cast<u64>(c.left);
  c.accum_offset = cycle_accum - cycle_clock;
  // Spent when below 0: one cycle short of the distance.
  i32 budget = static_cast<i32>(glue_deferred.tick_at - cycle_accum);
  bool quick = write_watch_hook == nullptr && (machine.bus.sram_enabled & machine.bus.sram_present) == 0 &&
               m68k_chain_quick_off == 0;
  c.charge_to = &c.charge_sink;
  if (glue_slice_charging()) {
    const i32 to_check = static_cast<i32>(glue_deferred.check_at - cycle_clock);
    if (to_check <= 0) quick = false;
    else if (to_check < budget) budget = to_check;
    c.charge_to = &last_charged_clock;
  }
  // No access of the stretch (at most M68K_QUICK_ACCESSES for each of its
  // left + 1 instructions) may be the one the bus watchdog stops at: the
  // quick accesses leave that test out.
  quick = quick && m68k_quick::watchdog_clear(M68K_QUICK_ACCESSES * static_cast<u32>(c.left + 1));
  c.budget = budget > 0 ? budget - 1 : -1;
  c.quick = quick;
#endif
}

void m68k_chain_arm_run() {
  const i64 steps = m68k_interp_steps_left;
  m68k_chain.left = steps < M68K_CHAIN_SPAN ? steps : M68K_CHAIN_SPAN;
  m68k_chain.run_rest = steps - m68k_chain.left;
}

void m68k_interp_settle_flags() {
  if (m68k_lazy.x_pending) {
    m68k_regs.sr = static_cast<u16>((m68k_regs.sr & ~F_X) | (m68k_lazy.x << 4));
    m68k_lazy.x_pending = 0;
  }
  if (m68k_lazy.pending == LAZY_NONE) return;
  m68k_regs.sr = static_cast<u16>((m68k_regs.sr & ~0x0F) | pending_nzvc());
  m68k_lazy.pending = LAZY_NONE;
}

i32 m68k_interp_execute(const m68k_insn* in, u32* next_pc) {
  const u32 pc = static_cast<u32>(in->pc) & 0xFFFFFF;
  if (pc < 0x400000) mark_coverage(pc);
  const m68k_thread h = select(in);
  if (h == nullptr) {
    m68k_interp_settle_flags();
    const i32 status = execute_generic(in, next_pc);
    m68k_interp_settle_flags();
    return status;
  }
  // The handler of one instruction, not charged; it leaves the next PC in the
  // PC register, which this call keeps.
  m68k_cache_entry one{};
  one.in = *in;
  one.next_pc = m68k_next_pc_of(in);
#ifndef M68K_FLAT_BUS
  one.next = m68k_slot_of(one.next_pc);
#endif
  const u32 saved = m68k_regs.pc;
  const m68k_chain_saved chain = m68k_chain_enter(M68K_CHAIN_EXECUTE, 0x1000000);
  m68k_chain.left = 0;
  m68k_chain.executing = &one;
  m68k_chain_rebase();
  *next_pc = static_cast<u32>(in->pc) + static_cast<u32>(in->length);
  const i32 status = h(&one);
  m68k_chain_leave(chain);
  m68k_interp_settle_flags();
  if (status == M68K_CHAIN_EXIT) {
    *next_pc = m68k_regs.pc;
    m68k_regs.pc = saved;
    return 0;
  }
  m68k_regs.pc = saved;
  return status;
}
