// The co-simulation test's ROM image (see cosim_image.h).
#include "tests/game/cosim_image.h"

#include <algorithm>
#include <cstdio>

#include "core/dispatch.h"
#include "core/m68k_decode.h"
#include "machine/bus.h"

namespace {

constexpr u16 RTS_WORD = 0x4E75;

void set_bit(std::vector<u8>* bits, u32 a) { (*bits)[a >> 3] |= u8(1u << (a & 7)); }

std::string hex(u32 a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "$%06X", a);
  return buf;
}

void put_long(cosim_image* im, u32 a, u32 v) {
  for (u32 i = 0; i < 4; i++) {
    im->rom[a + i] = u8(v >> (24 - 8 * i));
    set_bit(&im->protected_bits, a + i);
  }
}

// The last instruction by address of a function, decoded.
bool last_insn(const listing_func& f, m68k_insn* out) {
  if (f.insns.empty()) return false;
  const listing_insn* last = &f.insns[0];
  for (const listing_insn& i : f.insns)
    if (i.addr > last->addr) last = &i;
  const m68k_decoder dec{f.bytes.data() + (last->addr - f.entry), last->size, nullptr, nullptr};
  m68k_decode(&dec, 0, out);
  return true;
}

// Whether control can run on past the function's last instruction.
bool falls_through(const listing_func& f) {
  m68k_insn in;
  if (!last_insn(f, &in)) return true;
  switch (in.kind) {
    case M68K_RTS:
    case M68K_RTE:
    case M68K_RTR:
    case M68K_JMP:
    case M68K_BRA:
    case M68K_ILLEGAL: return false;
    case M68K_TRAP: return in.imm == 0;  // TRAP #0 returns to the next instruction
    default: return true;
  }
}

// Code that does not depend on where it stands: no call, no PC-relative
// operand and no branch out of the function, so a copy at another row runs
// as the original does.
bool relocatable(const listing_func& f) {
  for (const listing_insn& i : f.insns) {
    if (i.is_call) return false;
    if (i.is_branch && !i.computed && (i.target < f.entry || i.target >= f.end)) return false;
    if (i.relative && !i.is_branch) return false;
  }
  return true;
}

bool place(cosim_image* im, const listing_func& f, u32 at, u32 routine) {
  const u32 size = u32(f.bytes.size());
  cosim_routine& r = im->routines[routine];
  if (at + size > im->rom.size()) {
    r.problem = f.name + " does not fit at " + hex(at);
    im->problems.push_back(r.problem);
    return false;
  }
  for (u32 i = 0; i < size; i++) {
    if (cosim_bit(im->protected_bits, at + i) && im->rom[at + i] != f.bytes[i]) {
      r.problem = f.name + " at " + hex(at) + " overlaps other code at " + hex(at + i);
      im->problems.push_back(r.problem);
      return false;
    }
  }
  for (u32 i = 0; i < size; i++) {
    im->rom[at + i] = f.bytes[i];
    set_bit(&im->protected_bits, at + i);
  }
  for (u32 k = 0; k < f.insns.size(); k++) {
    const listing_insn& in = f.insns[k];
    const u32 a = in.addr - f.entry + at;
    set_bit(&im->insn_bits, a);
    im->insn_index[a] = {routine, k};
    if (in.goto_label.empty() || !in.is_branch || in.computed) continue;
    for (const auto& [name, label_addr] : f.labels) {
      if (name == in.goto_label && label_addr != in.target) im->label_conflicts[a] = label_addr - f.entry + at;
    }
  }
  return true;
}

}  // namespace

void cosim_image_build(const std::vector<listing_func>& funcs, cosim_image* im) {
  im->rom.assign(ROM_IMAGE_SIZE, 0);
  im->protected_bits.assign(ROM_IMAGE_SIZE / 8, 0);
  im->insn_bits.assign(ROM_IMAGE_SIZE / 8, 0);
  im->routines.clear();
  im->added_returns.clear();
  im->problems.clear();
  im->insn_index.clear();
  im->label_conflicts.clear();
  im->pushed_returns.clear();
  im->resume_at.clear();
  im->row_bits.clear();
  im->placed_row_bits.clear();

  // The exception vectors: the stack and reset entry, the zero divide and
  // the two traps; the rest of the table is zero (an impossible vector).
  for (u32 a = 0; a < 0x100; a++) set_bit(&im->protected_bits, a);
  put_long(im, 0x00, COSIM_INITIAL_SSP);
  put_long(im, 0x04, COSIM_RESET_PC);
  put_long(im, 5 * 4, COSIM_ZERO_DIVIDE_HANDLER);
  put_long(im, 32 * 4, COSIM_TRAP0_HANDLER);
  put_long(im, 33 * 4, COSIM_TRAP1_HANDLER);

  for (const listing_func& f : funcs) {
    if (f.entry >= ROM_IMAGE_SIZE) continue;
    cosim_routine r;
    r.listing = &f;
    im->routines.push_back(r);
  }
  // Each routine at its entry first, then at the other rows that run it. A
  // listing that runs past the next entry does not fit the translation's
  // addresses: its code would stand where another routine starts.
  for (u32 k = 0; k < im->routines.size(); k++) {
    cosim_routine& r = im->routines[k];
    const listing_func& f = *r.listing;
    u32 next_row = 0;
    for (u32 row = 0; row < FUNC_TABLE_ROWS; row++) {
      const u32 at = u32(func_table[row].address);
      if (at > f.entry && at < f.end && (next_row == 0 || at < next_row)) next_row = at;
    }
    if (next_row != 0) {
      r.problem =
          f.name + "'s listing runs to " + hex(f.end) + ", past the next entry " + hex(next_row) + ": not placed";
      im->problems.push_back(r.problem);
      continue;
    }
    if (place(im, f, f.entry, k)) r.placed_at.push_back(f.entry);
  }
  for (u32 row = 0; row < FUNC_TABLE_ROWS; row++) {
    const u32 at = u32(func_table[row].address);
    for (u32 k = 0; k < im->routines.size(); k++) {
      cosim_routine& r = im->routines[k];
      if (at == r.listing->entry || func_table[row].fn == nullptr ||
          func_table[row].fn != func_table_find(r.listing->entry))
        continue;
      if (!relocatable(*r.listing)) {
        im->problems.push_back("row " + hex(at) + " runs " + r.listing->name +
                               ", whose code depends on its address: not copied");
      } else if (place(im, *r.listing, at, k)) {
        r.placed_at.push_back(at);
      }
    }
  }
  // A return after each function whose code can run on past its end into
  // bytes that are no other function's entry.
  for (cosim_routine& r : im->routines) {
    const listing_func& f = *r.listing;
    if (!falls_through(f)) continue;
    for (u32 at : r.placed_at) {
      const u32 end = at + (f.end - f.entry);
      // Running into another entry (placed or not) is that entry's business.
      if (end != at && func_table_find(end) != nullptr) continue;
      if (cosim_bit(im->protected_bits, end) || cosim_bit(im->protected_bits, end + 1)) {
        im->problems.push_back(f.name + " runs into other code at " + hex(end));
        continue;
      }
      im->rom[end] = u8(RTS_WORD >> 8);
      im->rom[end + 1] = u8(RTS_WORD);
      set_bit(&im->protected_bits, end);
      set_bit(&im->protected_bits, end + 1);
      set_bit(&im->insn_bits, end);
      im->added_returns.push_back(end);
      r.ends_without_transfer = true;
    }
  }
  // Return addresses that the translation states apart from its listing.
  for (const cosim_routine& r : im->routines) {
    if (r.placed_at.empty() || r.placed_at[0] != r.listing->entry) continue;
    for (const listing_insn& in : r.listing->insns) {
      const u32 after = in.addr + in.size;
      if (in.pushed_return == 0 || in.pushed_return == after) continue;
      auto known = im->resume_at.find(in.pushed_return);
      if (known != im->resume_at.end() && known->second != after) {
        im->problems.push_back(r.listing->name + " pushes " + hex(in.pushed_return) + " after two instructions");
        continue;
      }
      im->pushed_returns[in.addr] = in.pushed_return;
      im->resume_at[in.pushed_return] = after;
    }
  }
  std::sort(im->added_returns.begin(), im->added_returns.end());
  im->row_bits.assign(ROM_IMAGE_SIZE / 8, 0);
  im->placed_row_bits.assign(ROM_IMAGE_SIZE / 8, 0);
  for (u32 row = 0; row < FUNC_TABLE_ROWS; row++) {
    const u32 at = u32(func_table[row].address);
    if (at >= ROM_IMAGE_SIZE) continue;
    set_bit(&im->row_bits, at);
    if (cosim_image_routine_at(*im, at) != nullptr) set_bit(&im->placed_row_bits, at);
  }
}

const listing_insn* cosim_image_insn_at(const cosim_image& im, u32 address, const cosim_routine** routine) {
  auto it = im.insn_index.find(address);
  if (it == im.insn_index.end()) return nullptr;
  const cosim_routine& r = im.routines[it->second.first];
  if (routine != nullptr) *routine = &r;
  return &r.listing->insns[it->second.second];
}

const cosim_routine* cosim_image_routine_at(const cosim_image& im, u32 address) {
  for (const cosim_routine& r : im.routines)
    for (u32 at : r.placed_at)
      if (at == address) return &r;
  return nullptr;
}

bool cosim_image_added_return(const cosim_image& im, u32 address) {
  return std::binary_search(im.added_returns.begin(), im.added_returns.end(), address);
}
