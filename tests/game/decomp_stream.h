// The decompressor's bit stream, for the mode start-up and decompressor
// tests: items most significant bit first, a literal a 1 and eight bits, a
// reference a 0, a 12-bit position and a 4-bit count, the end a 0 and 16
// zero bits. One zero byte follows (the decoder peeks one byte ahead).
#pragma once

#include <vector>

#include "base/types.h"

namespace decomp_stream {

struct packer {
  std::vector<u8> out;
  u32 bits = 0;
  void bit(u32 b) {
    if (bits % 8 == 0) out.push_back(0);
    if (b) out.back() = static_cast<u8>(out.back() | (0x80 >> (bits % 8)));
    bits += 1;
  }
  void field(u32 v, u32 n) {
    for (u32 i = n; i-- > 0;) bit((v >> i) & 1u);
  }
  packer& lit(u8 b) {
    bit(1);
    field(b, 8);
    return *this;
  }
  packer& ref(u32 p, u32 c) {
    bit(0);
    field(p, 12);
    field(c, 4);
    return *this;
  }
  std::vector<u8> end() {
    bit(0);
    field(0, 16);
    out.push_back(0);
    return out;
  }
};

inline std::vector<u8> pack_literals(const std::vector<u8>& data) {
  packer p;
  for (u8 b : data) p.lit(b);
  return p.end();
}

}  // namespace decomp_stream
