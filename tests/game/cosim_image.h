// The co-simulation test's ROM image: every assembled translated function
// placed at its entry address and at every other function table row that
// runs the same function, the exception vectors the game's handlers need,
// and a return at the end of each function whose translation ends without a
// transfer of control (so that the interpreter, too, returns there).
//
// Everything else in the 4 MiB image is ROM data: zero here; the test gives
// it random values for each function (cosim_rom_fill).
#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/types.h"
#include "tests/game/listing.h"

// One function of the image: its listing, and the addresses where it is
// placed (its entry first, then the other rows that run it).
struct cosim_routine {
  const listing_func* listing = nullptr;
  std::vector<u32> placed_at;
  bool ends_without_transfer = false;  // a return was added after its last instruction
  std::string problem;                 // why it is not placed at its entry, if it is not
};

struct cosim_image {
  std::vector<u8> rom;  // 4 MiB, byte i at 68000 address i
  std::vector<cosim_routine> routines;
  // One bit per ROM byte: code of a placed function (or of an added return),
  // or fixture data that routines must not overwrite with random bytes.
  std::vector<u8> protected_bits;
  // One bit per ROM byte: the first byte of an instruction.
  std::vector<u8> insn_bits;
  // Addresses of the added returns, which translated code does not book.
  std::vector<u32> added_returns;
  // What could not be placed (overlapping code), for the report.
  std::vector<std::string> problems;
  // One bit per ROM byte: a function table row whose function's code is
  // placed there (a row without is an entry the interpreter cannot enter).
  std::vector<u8> row_bits;
  std::vector<u8> placed_row_bits;
  // Branches whose target (from the instruction text) is not the address of
  // the C++ label their translation jumps to: branch address -> label address.
  std::unordered_map<u32, u32> label_conflicts;
  // Calls and TRAPs whose translation pushes another return address than
  // the address after the listed instruction (a routine whose listing is
  // shorter than the addresses its translation keeps): instruction address
  // -> the pushed address, and the pushed address -> where the listing goes
  // on after that instruction.
  std::unordered_map<u32, u32> pushed_returns;
  std::unordered_map<u32, u32> resume_at;
  // Instruction start address -> (routine index, instruction index).
  std::unordered_map<u32, std::pair<u32, u32>> insn_index;
};

// Vectors of the fixture: the trap handlers the translated game uses.
// The initial stack pointer's low byte is the first byte of the opcode that
// the entry $000003 decodes ($FE00).
constexpr u32 COSIM_INITIAL_SSP = 0x00FFFEFE;
constexpr u32 COSIM_RESET_PC = 0x000568A8;
constexpr u32 COSIM_ZERO_DIVIDE_HANDLER = 0x00020A;  // RTE
constexpr u32 COSIM_TRAP0_HANDLER = 0x000200;        // BSET #0,$FF0032; RTE
constexpr u32 COSIM_TRAP1_HANDLER = 0x000258;        // new stack, then the mode start-up

// Builds the image from the assembled functions; every function table row
// whose function is one of them gets a copy of its code.
void cosim_image_build(const std::vector<listing_func>& funcs, cosim_image* image);

inline bool cosim_bit(const std::vector<u8>& bits, u32 a) {
  return a < bits.size() * 8 && (bits[a >> 3] >> (a & 7)) & 1;
}

// The routine and instruction at a 68000 address of the image (null when
// it is not the start of an instruction of a placed function).
const listing_insn* cosim_image_insn_at(const cosim_image& image, u32 address, const cosim_routine** routine);
// The routine whose function runs at this row address (null: none placed).
const cosim_routine* cosim_image_routine_at(const cosim_image& image, u32 address);
// Whether the return at this address is one the image added.
bool cosim_image_added_return(const cosim_image& image, u32 address);
