// Single-instruction vector runner for the Z80 core.
//
//   z80_vectors [--no-deviations] [--verbose] [DIR]
//
// Runs every *.jsonl file of DIR (default: the z80/ reference vectors): each
// line is one vector with an initial and a final machine state. The core runs
// one instruction from the initial state on a flat 64 KiB memory and its
// result is compared with the final state: registers, the flag byte, MEMPTR,
// R, IFF1/IFF2, IM, memory, port accesses and the T-state count. The `ei`,
// `p` and `q` fields are not compared.
//
// Our core differs from the silicon on purpose in a few places (these values
// go into save states and digests, so they are fixed behaviour). Those
// differences are listed in `kDeviations` below, each with the rule the core
// follows; everything else is checked strictly. --no-deviations checks
// everything strictly.
//
// Prints one line per opcode file with failures and ends with
// "N passed, N failed". Exit status 0 when nothing failed.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "machine/z80.h"

namespace {

// ---- Vector data -----------------------------------------------------------

// clang-format off
enum field : int {
  // The order here must match kFieldNames and the `got` array in run_case, because each value
  // indexes both. Each value is also a bit position in cpu_image::have and in the deviation masks,
  // so all of them, the pseudo field included, must stay below 32. With the 25 fields listed,
  // F_PORT_HI is bit 25.
  F_PC, F_SP, F_A, F_B, F_C, F_D, F_E, F_F, F_H, F_L, F_I, F_R, F_IX, F_IY,
  F_AF_, F_BC_, F_DE_, F_HL_, F_WZ, F_IFF1, F_IFF2, F_IM, F_EI, F_P, F_Q,
  F_COUNT,
  // Sharing the value F_COUNT gives this field no name in kFieldNames and no slot in cpu_image::v.
  // It exists only as a bit in the difference and deviation masks.
  F_PORT_HI = F_COUNT,  // pseudo field: high byte of an I/O address (B at the access)
};
// These names are the JSON keys that parse_image matches with strcmp, and they are also the labels
// in failure messages. Entry i must name enum value i.
const char* const kFieldNames[F_COUNT] = {
    "pc", "sp", "a", "b", "c", "d", "e", "f", "h", "l", "i", "r", "ix",
    "iy", "af_", "bc_", "de_", "hl_", "wz", "iff1", "iff2", "im", "ei", "p", "q"};
// clang-format on

constexpr int kMaxRam = 64;
// kMaxRam and kMaxPorts are per-line capacities. A "ram" list longer than kMaxRam, or more port
// accesses than kMaxPorts, makes the line unreadable, and main counts it as a failed vector.
constexpr int kMaxPorts = 16;

// One machine state read from a vector line. The comparison in run_case looks only at fields whose
// bit is set in `have`.
struct cpu_image {
  // Indexed by `field`. Register pairs such as af_ hold the first register in the high byte, e.g.
  // af_ = 0x1234 means A' = 0x12 and F' = 0x34.
  u32 v[F_COUNT];
  u32 have;  // bit per field present
  // Number of valid entries in the two parallel arrays below; entry i pairs ram_addr[i] with
  // ram_val[i].
  int ram_count;
  u16 ram_addr[kMaxRam];
  u8 ram_val[kMaxRam];
};

// One expected I/O access, consumed in order by bus_port_in and bus_port_out. `port` keeps the
// vector's full 16-bit address, although the core supplies only the low byte.
struct port_access {
  u16 port;
  u8 value;
  char dir;  // 'r' or 'w'
};

// One parsed vector line. main reuses a single instance for every line of every file.
struct vector_case {
  // parser::str truncates names longer than 63 characters.
  char name[64];
  cpu_image initial;
  cpu_image final_;
  int port_count;
  port_access ports[kMaxPorts];
  u32 tstates;
};

// ---- A small parser for the one JSON shape of the vector lines --------------

struct parser {
  // p is the cursor that every method advances; end is one past the last byte of the line, and no
  // method reads at or beyond it.
  const char* p;
  const char* end;
  // Sticky failure flag: once false it stays false. The list loops stop at their next `ps.ok &&`
  // test, while single calls keep running, so callers check ok once at the end.
  bool ok = true;

  void ws() {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
  }
  // Consumes c only when it is the next non-space character. This lets callers probe for optional
  // tokens such as ',' or a closing bracket without failing.
  bool eat(char c) {
    ws();
    if (p < end && *p == c) {
      ++p;
      return true;
    }
    return false;
  }
  // Same as eat, but a mismatch marks the whole parse as failed.
  void expect(char c) {
    if (!eat(c)) ok = false;
  }
  // A string into buf (truncated to cap-1); escapes are kept verbatim.
  void str(char* buf, size_t cap) {
    ws();
    size_t n = 0;
    // A value that does not start with a quote fails without consuming anything.
    if (p >= end || *p != '"') {
      ok = false;
      return;
    }
    ++p;
    while (p < end && *p != '"') {
      // A backslash copies itself together with the following character, so \" does not end the
      // string.
      if (*p == '\\' && p + 1 < end) {
        if (n + 1 < cap) buf[n++] = *p;
        ++p;
      }
      // Characters beyond cap-1 are still consumed but dropped, so the cursor ends after the
      // closing quote whatever the length. With cap 4, "abcd" yields "abc".
      if (n + 1 < cap) buf[n++] = *p;
      ++p;
    }
    // Reaching the end of the line without a closing quote fails.
    if (p >= end) {
      ok = false;
      return;
    }
    ++p;
    // n is at most cap-1, so the terminator always fits.
    buf[n] = 0;
  }
  // Reads an optional minus sign and decimal digits only; a fraction or exponent stops it. With no
  // digits it fails and returns 0. For "-12," it returns -12 and leaves p on the ','.
  i64 num() {
    ws();
    bool neg = false;
    if (p < end && *p == '-') {
      neg = true;
      ++p;
    }
    if (p >= end || *p < '0' || *p > '9') {
      ok = false;
      return 0;
    }
    i64 v = 0;
    while (p < end && *p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
    return neg ? -v : v;
  }
  // Skips any JSON value.
  void skip() {
    ws();
    if (p >= end) {
      ok = false;
      return;
    }
    // A string is read into an 8-byte scratch buffer only to move past it; its text is discarded.
    if (*p == '"') {
      char tmp[8];
      str(tmp, sizeof tmp);
    } else if (*p == '[' || *p == '{') {
      // Containers recurse through skip, one level per nesting. For objects, each member's key and
      // ':' are consumed before its value. For an empty container, eat(close) returns right after
      // the opening bracket.
      const char close = *p == '[' ? ']' : '}';
      ++p;
      if (eat(close)) return;
      do {
        if (close == '}') {
          char tmp[8];
          str(tmp, sizeof tmp);
          expect(':');
        }
        skip();
      } while (ok && eat(','));
      expect(close);
    } else if (*p == '-' || (*p >= '0' && *p <= '9')) {
      // num takes the integer part, and the loop swallows any fraction or exponent characters, so
      // 1.5e+3 is skipped whole.
      num();
      while (p < end && (*p == '.' || *p == 'e' || *p == 'E' || *p == '+' || *p == '-' || (*p >= '0' && *p <= '9')))
        ++p;
    } else {
      while (p < end && *p >= 'a' && *p <= 'z') ++p;  // true, false, null
    }
  }
};

// Reads one state object. have and ram_count are reset first, so any field the object lacks counts
// as absent. "ram" is a list of [address, value] pairs, unknown keys are skipped whatever their
// value, and known keys must hold integers.
void parse_image(parser& ps, cpu_image& img) {
  img.have = 0;
  img.ram_count = 0;
  ps.expect('{');
  // An empty object is accepted as a state with nothing to compare.
  if (ps.eat('}')) return;
  do {
    char key[16];
    ps.str(key, sizeof key);
    ps.expect(':');
    if (std::strcmp(key, "ram") == 0) {
      ps.expect('[');
      if (!ps.eat(']')) {
        do {
          ps.expect('[');
          const i64 a = ps.num();
          ps.expect(',');
          const i64 v = ps.num();
          ps.expect(']');
          // A pair beyond kMaxRam fails the parse and returns at once; ps.ok is false, so the
          // caller's loops stop too.
          if (img.ram_count >= kMaxRam) {
            ps.ok = false;
            return;
          }
          // The casts keep only the low bits: address 0x10001 becomes 0x0001 and value 0x1FF
          // becomes 0xFF.
          img.ram_addr[img.ram_count] = static_cast<u16>(a);
          img.ram_val[img.ram_count] = static_cast<u8>(v);
          ++img.ram_count;
        } while (ps.ok && ps.eat(','));
        ps.expect(']');
      }
      // Inside a do-while, continue jumps to the condition, so a ',' is still needed before the
      // next member.
      continue;
    }
    int f = -1;
    for (int i = 0; i < F_COUNT; ++i)
      if (std::strcmp(key, kFieldNames[i]) == 0) f = i;
    if (f < 0) {
      ps.skip();
      continue;
    }
    // The value is truncated to 32 bits, and the field's bit in `have` marks it present for the
    // comparison.
    img.v[f] = static_cast<u32>(ps.num());
    img.have |= 1u << f;
  } while (ps.ok && ps.eat(','));
  ps.expect('}');
}

// Parses one whole line. It returns true only when the syntax holds and "initial", "final" and
// "tstates" were all seen. "name" and "ports" are optional; with no "ports" the vector expects no
// I/O at all. Unknown keys are skipped.
bool parse_case(const char* begin, const char* end, vector_case& vc) {
  parser ps{begin, end};
  vc.name[0] = 0;
  vc.port_count = 0;
  vc.tstates = 0;
  bool have_initial = false, have_final = false, have_t = false;
  ps.expect('{');
  do {
    char key[16];
    ps.str(key, sizeof key);
    ps.expect(':');
    if (std::strcmp(key, "name") == 0) {
      ps.str(vc.name, sizeof vc.name);
    } else if (std::strcmp(key, "initial") == 0) {
      parse_image(ps, vc.initial);
      have_initial = true;
    } else if (std::strcmp(key, "final") == 0) {
      parse_image(ps, vc.final_);
      have_final = true;
    } else if (std::strcmp(key, "tstates") == 0) {
      vc.tstates = static_cast<u32>(ps.num());
      have_t = true;
    } else if (std::strcmp(key, "ports") == 0) {
      ps.expect('[');
      if (!ps.eat(']')) {
        do {
          ps.expect('[');
          const i64 port = ps.num();
          ps.expect(',');
          const i64 v = ps.num();
          ps.expect(',');
          char dir[4];
          ps.str(dir, sizeof dir);
          ps.expect(']');
          // Too many port accesses reject the line outright.
          if (vc.port_count >= kMaxPorts) return false;
          // dir[0] is the first character of the direction string. An entry with anything other
          // than 'r' or 'w' can never be matched by the port callbacks.
          vc.ports[vc.port_count++] = {static_cast<u16>(port), static_cast<u8>(v), dir[0]};
        } while (ps.ok && ps.eat(','));
        ps.expect(']');
      }
    } else {
      ps.skip();
    }
  } while (ps.ok && ps.eat(','));
  ps.expect('}');
  return ps.ok && have_initial && have_final && have_t;
}

// ---- Deviations ---------------------------------------------------------------

// When a listed difference is allowed.
enum when : int {
  // run_case decides each condition from the vector itself.
  ALWAYS,
  // A repeating step is recognised by the final PC equalling the initial PC.
  REPEATING,  // the instruction repeats (PC back on it)
  STOPPING,   // a repeating instruction that does not repeat this time
  // The port byte is the byte after the opcode; for dd_ and fd_ files it is one byte further on,
  // after the prefix.
  PORT_FF,    // the immediate port number is 0xFF
};

struct deviation {
  const char* files;  // space-separated opcode file names (without .jsonl)
  when cond;
  // A bit here removes that field's difference from the comparison.
  u32 fields;    // bits of `field` not compared (F_F meaning the whole byte)
  // Bits cleared from the XOR of the got and wanted flag bytes. 0x28 excuses bits 5 and 3 (Y and
  // X). 0xFF & ~0x40 = 0xBF leaves only bit 0x40 compared.
  u8 flag_mask;  // standard-F bits of the flag byte not compared
  // Printed in the summary line for this deviation.
  const char* rule;
};

// For example, bit(F_WZ) = 1 << 18 = 0x40000.
constexpr u32 bit(int f) { return 1u << f; }

// The differences between our core's fixed behaviour and the silicon.
const deviation kDeviations[] = {
    {"37 3f dd_37 dd_3f fd_37 fd_3f", ALWAYS, 0, 0x28, "SCF and CCF copy Y and X from A"},
    {"ed_b0 ed_b8 ed_b1 ed_b9", REPEATING, 0, 0x28,
     "a repeating LDIR/LDDR/CPIR/CPDR step keeps the single step's Y and X"},
    {"ed_a2 ed_aa ed_a3 ed_ab ed_b2 ed_ba ed_b3 ed_bb", ALWAYS, 0, 0xFF & ~0x40,
     "INI/IND/OUTI/OUTD and their repeating forms set Z = (B = 0) and N = 1 and keep every other flag"},
    {"ed_a2 ed_b2", ALWAYS, bit(F_WZ), 0, "INI/INIR leave MEMPTR = B x 256 + C + 1 with B after its decrement"},
    {"ed_aa ed_ba ed_ab ed_bb", ALWAYS, bit(F_WZ), 0,
     "IND/INDR/OUTD/OTDR leave MEMPTR = B x 256 + C - 2 with B after its decrement"},
    {"ed_b3", REPEATING, bit(F_WZ), 0, "a repeating OTIR step keeps OUTI's MEMPTR (only LDxR/CPxR set PC + 1)"},
    {"ed_b1 ed_b9", STOPPING, bit(F_WZ), 0, "CPIR/CPDR add one more 1 to MEMPTR when they stop"},
    {"ed_40 ed_48 ed_50 ed_58 ed_60 ed_68 ed_70 ed_78", ALWAYS, 0, 0x28, "IN r,(C) keeps Y and X"},
    {"ed_40 ed_48 ed_50 ed_58 ed_60 ed_68 ed_70 ed_41 ed_49 ed_51 ed_59 ed_61 ed_69 ed_71", ALWAYS, bit(F_WZ), 0,
     "only IN A,(C) and OUT (C),A set MEMPTR (to BC + 1)"},
    {"ed_57 ed_5f", ALWAYS, 0, 0x28, "LD A,I and LD A,R keep Y and X"},
    {"db d3 dd_db dd_d3 fd_db fd_d3", PORT_FF, bit(F_WZ), 0,
     "IN A,(n) and OUT (n),A set MEMPTR = A x 256 OR (n + 1) in 16 bits"},
    {"db d3 dd_db dd_d3 fd_db fd_d3", ALWAYS, bit(F_PORT_HI), 0,
     "IN A,(n) and OUT (n),A hand over the port n; the machine forms the high address byte from B"},
    {"ed_a3 ed_ab ed_b3 ed_bb", ALWAYS, bit(F_PORT_HI), 0,
     "OUTI/OUTD/OTIR/OTDR write to the port before B's decrement"},
    {"dd_e9 fd_e9", ALWAYS, bit(F_WZ), 0, "JP (IX) and JP (IY) set MEMPTR to the target"},
    {"ed_4d", ALWAYS, bit(F_IFF1), 0, "RETI returns without touching IFF1"},
    {"ed_4e ed_6e", ALWAYS, bit(F_IM), 0,
     "ED 4E and ED 6E are undefined: an 8 T-state no-op that keeps the interrupt mode"},
};

// Whole-token match against a space-separated list. For the list "db d3" and the name "d3", the
// token "db" has the right length but differs, and the token "d3" matches. "ed_b" never matches
// "ed_b1".
bool name_in_list(const char* list, const std::string& name) {
  const char* p = list;
  while (*p) {
    while (*p == ' ') ++p;
    const char* q = p;
    while (*q && *q != ' ') ++q;
    if (static_cast<size_t>(q - p) == name.size() && std::strncmp(p, name.c_str(), name.size()) == 0) return true;
    // q points either at a space, which the next pass skips, or at the terminator, which ends the
    // loop.
    p = q;
  }
  return false;
}

// ---- Running one vector -----------------------------------------------------------

struct test_bus {
  // Covers all 64 KiB of address space. `written` logs the addresses of the first 256 writes, in
  // order; it is used both to check for unlisted writes and to clear memory afterwards.
  u8 mem[65536];
  u16 written[256];
  int written_count;
  const vector_case* vc;
  // Expected accesses are consumed strictly in the vector's order, through this index.
  int port_pos;  // next entry of vc->ports
  bool port_error;
  // This and the two fields below record only the first mismatch of a run.
  bool port_high_differs;  // B at an access differed from the vector's high byte
  u16 port_high_seen, port_high_want;
  char port_msg[96];
};

// Zeroed once in main; run_case returns every byte it touched to zero, so each vector starts from
// a zero memory.
test_bus g_bus;

// `user` is the test_bus that run_case stores in z.user.
u8 bus_read(void* user, u16 a) { return static_cast<test_bus*>(user)->mem[a]; }
void bus_write(void* user, u16 a, u8 v) {
  auto* b = static_cast<test_bus*>(user);
  b->mem[a] = v;
  // Writes beyond the 256th still reach mem but are not logged.
  if (b->written_count < 256) b->written[b->written_count++] = a;
}
// The core hands over only the low byte of the I/O address; the machine
// adds B as the high byte. Accesses are matched on the low byte, and B at
// the access is checked against the vector's high byte separately.
void check_port_high(test_bus* b, const z80_state* z, u16 want) {
  // For example, a vector port of 0x12FE with B = 0x13 records seen 0x13 and want 0x12.
  if ((want >> 8) != z->b && !b->port_high_differs) {
    b->port_high_differs = true;
    b->port_high_seen = z->b;
    b->port_high_want = static_cast<u16>(want >> 8);
  }
}
// The next expected entry must be a read whose low byte matches `port`. On a match it returns the
// vector's value and advances port_pos. Otherwise it returns 0xFF and keeps the first error
// message. port_pos does not advance after a mismatch, so later accesses are compared against the
// same entry.
u8 bus_port_in(z80_state* z, u8 port) {
  test_bus* b = static_cast<test_bus*>(z->user);
  const vector_case* vc = b->vc;
  if (b->port_pos < vc->port_count && vc->ports[b->port_pos].dir == 'r' &&
      (vc->ports[b->port_pos].port & 0xFF) == port) {
    check_port_high(b, z, vc->ports[b->port_pos].port);
    return vc->ports[b->port_pos++].value;
  }
  if (!b->port_error) std::snprintf(b->port_msg, sizeof b->port_msg, "unexpected port read %02X", port);
  b->port_error = true;
  return 0xFF;
}
// Same as bus_port_in, except that a write must also match the vector's value.
void bus_port_out(z80_state* z, u8 port, u8 v) {
  test_bus* b = static_cast<test_bus*>(z->user);
  const vector_case* vc = b->vc;
  if (b->port_pos < vc->port_count && vc->ports[b->port_pos].dir == 'w' &&
      (vc->ports[b->port_pos].port & 0xFF) == port && vc->ports[b->port_pos].value == v) {
    check_port_high(b, z, vc->ports[b->port_pos].port);
    ++b->port_pos;
    return;
  }
  if (!b->port_error) std::snprintf(b->port_msg, sizeof b->port_msg, "unexpected port write %02X <- %02X", port, v);
  b->port_error = true;
}

// Per kDeviations entry, the number of vectors in which that entry excused an actual difference.
// Zero-initialised as a namespace-scope array.
u64 g_deviation_uses[sizeof kDeviations / sizeof kDeviations[0]];

struct outcome {
  bool pass;
  // Set when a deviation covered a real difference, even if other differences made the vector
  // fail.
  bool used_deviation;
  char msg[256];
};

// Appends to o.msg. fmt must take a %s followed by two unsigned values, and snprintf truncates
// once the buffer is full.
void add_msg(outcome& o, const char* fmt, const char* what, u32 got, u32 want) {
  size_t n = std::strlen(o.msg);
  if (n < sizeof o.msg - 1) std::snprintf(o.msg + n, sizeof o.msg - n, fmt, what, got, want);
}

// Loads the initial RAM into the zeroed bus and sets up the core's callbacks and registers. It
// then runs one z80_step and compares the result. Differences covered by applicable deviations are
// excused, and memory, ports and T-states are checked. Finally the touched memory is returned to
// zero.
outcome run_case(const vector_case& vc, const std::string& file, bool use_deviations) {
  outcome o{true, false, {0}};
  test_bus& b = g_bus;
  const cpu_image& in = vc.initial;
  const cpu_image& out = vc.final_;

  // For repeated addresses, the later entry wins.
  for (int i = 0; i < in.ram_count; ++i) b.mem[in.ram_addr[i]] = in.ram_val[i];
  b.written_count = 0;
  b.vc = &vc;
  b.port_pos = 0;
  b.port_error = false;
  b.port_high_differs = false;

  z80_state z;
  std::memset(&z, 0, sizeof z);
  // Power-on defaults apply first; the assignments below then override them with the vector's
  // values.
  z80_power_on(&z);
  z.mem_read = bus_read;
  z.mem_write = bus_write;
  z.port_in = bus_port_in;
  z.port_out = bus_port_out;
  z.user = &b;
  z.pc = static_cast<u16>(in.v[F_PC]);
  z.sp = static_cast<u16>(in.v[F_SP]);
  z.a = static_cast<u8>(in.v[F_A]);
  z.b = static_cast<u8>(in.v[F_B]);
  z.c = static_cast<u8>(in.v[F_C]);
  z.d = static_cast<u8>(in.v[F_D]);
  z.e = static_cast<u8>(in.v[F_E]);
  z.h = static_cast<u8>(in.v[F_H]);
  z.l = static_cast<u8>(in.v[F_L]);
  // F goes through the core's flag representation and back (z80_f_from_flags), so the comparison
  // is on the standard flag byte.
  z.flags = z80_flags_from_f(static_cast<u8>(in.v[F_F]));
  z.i = static_cast<u8>(in.v[F_I]);
  z.r = static_cast<u8>(in.v[F_R]);
  z.ix = static_cast<u16>(in.v[F_IX]);
  z.iy = static_cast<u16>(in.v[F_IY]);
  z.a_ = static_cast<u8>(in.v[F_AF_] >> 8);
  z.f_ = static_cast<u8>(in.v[F_AF_]);
  z.b_ = static_cast<u8>(in.v[F_BC_] >> 8);
  z.c_ = static_cast<u8>(in.v[F_BC_]);
  z.d_ = static_cast<u8>(in.v[F_DE_] >> 8);
  z.e_ = static_cast<u8>(in.v[F_DE_]);
  z.h_ = static_cast<u8>(in.v[F_HL_] >> 8);
  z.l_ = static_cast<u8>(in.v[F_HL_]);
  z.memptr = static_cast<u16>(in.v[F_WZ]);
  z.im = static_cast<u8>(in.v[F_IM]);
  // Any nonzero iff1 or iff2 value counts as set.
  z.state = static_cast<u8>((in.v[F_IFF1] ? Z80_IFF1 : 0) | (in.v[F_IFF2] ? Z80_IFF2 : 0));

  // Exactly one instruction runs; a repeating block instruction performs one iteration.
  z80_step(&z);

  // clang-format off
  const u32 got[F_COUNT] = {
      z.pc, z.sp, z.a, z.b, z.c, z.d, z.e, z80_f_from_flags(z.flags), z.h, z.l, z.i, z.r, z.ix,
      z.iy, static_cast<u32>((z.a_ << 8) | z.f_), static_cast<u32>((z.b_ << 8) | z.c_),
      static_cast<u32>((z.d_ << 8) | z.e_), static_cast<u32>((z.h_ << 8) | z.l_), z.memptr,
      (z.state & Z80_IFF1) ? 1u : 0u, (z.state & Z80_IFF2) ? 1u : 0u, z.im, 0, 0, 0};
  // clang-format on

  // Strict differences: a bit per field, and the differing flag bits.
  u32 diff_fields = 0;
  // XOR of the got and wanted flag bytes, so each set bit is one differing flag.
  u8 diff_flags = 0;
  for (int f = 0; f < F_COUNT; ++f) {
    // The got array holds 0 for ei, p and q, so they are never compared.
    if (f == F_EI || f == F_P || f == F_Q) continue;
    // Fields the final state does not list are not checked.
    if (!(out.have & (1u << f))) continue;
    if (got[f] == out.v[f]) continue;
    if (f == F_F) diff_flags = static_cast<u8>(got[f] ^ out.v[f]);
    else diff_fields |= 1u << f;
  }
  // The high-byte mismatch becomes a difference bit so that a deviation can excuse it.
  if (b.port_high_differs) diff_fields |= bit(F_PORT_HI);

  // The listed deviations that apply to this vector excuse their part of
  // the differences.
  if (use_deviations && (diff_fields || diff_flags)) {
    // For example, an LDIR step that leaves BC nonzero puts PC back on the instruction.
    const bool repeating = out.v[F_PC] == in.v[F_PC];
    // A stem such as "dd_db" counts as prefixed: first character d or f, then '_' at index 2.
    // "ed_" files start with 'e' and do not count.
    const bool prefixed = file.size() > 3 && file[2] == '_' && (file[0] == 'd' || file[0] == 'f');
    u8 port_byte = 0;
    // Stays 0 when the initial RAM does not list that address.
    for (int i = 0; i < in.ram_count; ++i)
      if (in.ram_addr[i] == static_cast<u16>(in.v[F_PC] + 1 + (prefixed ? 1 : 0))) port_byte = in.ram_val[i];
    u32 excused_fields = 0;
    u8 excused_flags = 0;
    // Every entry that names this file and whose condition holds adds its masks, and the masks of
    // several entries accumulate. An entry is counted as used only when its masks overlap a real
    // difference.
    for (size_t k = 0; k < sizeof kDeviations / sizeof kDeviations[0]; ++k) {
      const deviation& d = kDeviations[k];
      if (!name_in_list(d.files, file)) continue;
      const bool applies = d.cond == ALWAYS || (d.cond == REPEATING && repeating) ||
                           (d.cond == STOPPING && !repeating) || (d.cond == PORT_FF && port_byte == 0xFF);
      if (!applies) continue;
      if ((d.fields & diff_fields) || (d.flag_mask & diff_flags)) {
        ++g_deviation_uses[k];
        o.used_deviation = true;
      }
      excused_fields |= d.fields;
      excused_flags = static_cast<u8>(excused_flags | d.flag_mask);
    }
    diff_fields &= ~excused_fields;
    diff_flags = static_cast<u8>(diff_flags & ~excused_flags);
  }
  // A flag difference is reported once, with the whole got and wanted bytes.
  for (int f = 0; f < F_COUNT; ++f) {
    if (!((diff_fields & (1u << f)) || (f == F_F && diff_flags))) continue;
    o.pass = false;
    add_msg(o, " %s=%X (want %X)", kFieldNames[f], got[f], out.v[f]);
  }
  // F_PORT_HI equals F_COUNT, so the loop above never reaches it.
  if (diff_fields & bit(F_PORT_HI)) {
    o.pass = false;
    add_msg(o, " %s=%X (want %X)", "port-high-byte", b.port_high_seen, b.port_high_want);
  }

  // Memory: every listed final byte, and no write outside the list.
  for (int i = 0; i < out.ram_count; ++i) {
    // Every byte listed in the final RAM must hold its value, whether or not the instruction wrote
    // it.
    const u8 have = b.mem[out.ram_addr[i]];
    if (have != out.ram_val[i]) {
      o.pass = false;
      char what[24];
      std::snprintf(what, sizeof what, "mem[%04X]", out.ram_addr[i]);
      add_msg(o, " %s=%X (want %X)", what, have, out.ram_val[i]);
    }
  }
  // A write to any unlisted address fails the vector even if the value written was 0. Only the
  // first such write is reported.
  for (int i = 0; i < b.written_count; ++i) {
    bool listed = false;
    for (int k = 0; k < out.ram_count; ++k) listed |= out.ram_addr[k] == b.written[i];
    if (!listed) {
      o.pass = false;
      char what[24];
      std::snprintf(what, sizeof what, "write[%04X]", b.written[i]);
      add_msg(o, " %s=%X (unlisted%X)", what, b.mem[b.written[i]], 0);
      break;
    }
  }
  // Fails on an unexpected access, or when fewer accesses happened than the vector lists.
  if (b.port_error || b.port_pos != vc.port_count) {
    o.pass = false;
    size_t n = std::strlen(o.msg);
    std::snprintf(o.msg + n, sizeof o.msg - n, " ports: %s (%d of %d used)",
                  b.port_error ? b.port_msg : "missing accesses", b.port_pos, vc.port_count);
  }
  // The T-state count is always compared; it has no deviation entry.
  if (z.tstates != vc.tstates) {
    o.pass = false;
    add_msg(o, " %s=%u (want %u)", "tstates", z.tstates, vc.tstates);
  }

  // Back to a zero memory for the next vector.
  for (int i = 0; i < in.ram_count; ++i) b.mem[in.ram_addr[i]] = 0;
  // Logged writes are cleared as well, so the next vector starts from an all-zero memory.
  for (int i = 0; i < b.written_count; ++i) b.mem[b.written[i]] = 0;
  return o;
}

// Returns false only when the file cannot be opened; a read error ends the loop with whatever was
// read so far.
bool read_file(const std::string& path, std::vector<char>& data) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  data.clear();
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
  std::fclose(f);
  return true;
}

}  // namespace

// Exits with 2 on usage or setup errors, 1 when any vector failed, and 0 otherwise.
int main(int argc, char** argv) {
  bool use_deviations = true;
  bool verbose = false;
  std::string dir;
#ifdef GENESIS_TESTDATA_DIR
  // This default applies only when the build defines GENESIS_TESTDATA_DIR; a DIR argument replaces
  // it.
  dir = std::string(GENESIS_TESTDATA_DIR) + "/z80";
#endif
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-deviations") == 0) use_deviations = false;
    else if (std::strcmp(argv[i], "--verbose") == 0) verbose = true;
    else if (argv[i][0] == '-') {
      std::fprintf(stderr, "usage: z80_vectors [--no-deviations] [--verbose] [DIR]\n");
      return 2;
    } else dir = argv[i];
  }
  if (dir.empty()) {
    std::fprintf(stderr, "z80_vectors: no vector directory given\n");
    return 2;
  }

  std::vector<std::string> files;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      // Requires a name longer than the extension, so a file named just ".jsonl" is ignored.
      if (n.size() > 6 && n.compare(n.size() - 6, 6, ".jsonl") == 0) files.push_back(n);
    }
    closedir(d);
  } else {
    std::fprintf(stderr, "z80_vectors: cannot open directory %s\n", dir.c_str());
    return 2;
  }
  if (files.empty()) {
    std::fprintf(stderr, "z80_vectors: no *.jsonl files in %s\n", dir.c_str());
    return 2;
  }
  // Sorting gives a stable report order, since readdir order is unspecified.
  std::sort(files.begin(), files.end());

  std::memset(&g_bus, 0, sizeof g_bus);
  u64 passed = 0, failed = 0, deviated = 0;
  std::vector<char> data;
  vector_case vc;
  for (const std::string& name : files) {
    // The stem, e.g. "ed_b0", is what kDeviations entries name.
    const std::string stem = name.substr(0, name.size() - 6);
    // An unreadable file counts as one failure.
    if (!read_file(dir + "/" + name, data)) {
      std::printf("%s: cannot read\n", stem.c_str());
      ++failed;
      continue;
    }
    u64 file_pass = 0, file_fail = 0;
    char first_fail[400] = {0};
    const char* p = data.data();
    const char* end = p + data.size();
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      const char* line_end = nl ? nl : end;
      const char* q = p;
      while (q < line_end && (*q == ' ' || *q == '\r' || *q == '\t')) ++q;
      if (q < line_end) {
        // A line that does not parse counts as a failed vector.
        if (!parse_case(q, line_end, vc)) {
          ++file_fail;
          if (!first_fail[0]) std::snprintf(first_fail, sizeof first_fail, "unreadable vector line");
        } else {
          const outcome o = run_case(vc, stem, use_deviations);
          if (o.pass) {
            ++file_pass;
            if (o.used_deviation) ++deviated;
          } else {
            ++file_fail;
            if (!first_fail[0]) std::snprintf(first_fail, sizeof first_fail, "%s:%s", vc.name, o.msg);
            if (verbose) std::printf("  %s:%s\n", vc.name, o.msg);
          }
        }
      }
      // If the last line has no newline, p becomes end + 1, which is past end, and the loop stops.
      p = line_end + 1;
    }
    // Only files with at least one failure get a line.
    if (file_fail)
      std::printf("%s: %llu of %llu failed (first: %s)\n", stem.c_str(), static_cast<unsigned long long>(file_fail),
                  static_cast<unsigned long long>(file_fail + file_pass), first_fail);
    passed += file_pass;
    failed += file_fail;
  }
  // Every deviation is listed, including those never used (count 0).
  if (use_deviations) {
    for (size_t k = 0; k < sizeof kDeviations / sizeof kDeviations[0]; ++k)
      std::printf("deviation (%llu vectors): %s\n", static_cast<unsigned long long>(g_deviation_uses[k]),
                  kDeviations[k].rule);
    std::printf("%llu of the passed vectors differ from the chip only as listed deviations\n",
                static_cast<unsigned long long>(deviated));
  }
  std::printf("%llu passed, %llu failed\n", static_cast<unsigned long long>(passed),
              static_cast<unsigned long long>(failed));
  return failed == 0 ? 0 : 1;
}
