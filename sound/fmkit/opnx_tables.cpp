// The FM kit's tables, built once at start-up: the quarter-wave log-sine
// and the exponential as the chip holds them, and the fast path's tables
// derived from them (signed levels, carriers' top bits, the DAC and output
// levels of channel sums).
#include <cmath>
#include <numbers>

#include "sound/fmkit/opnx_internal.h"

namespace opnx {

tables::tables() {
  u16 quarter[256];
  for (int i = 0; i < 256; i++) {
    double s = std::sin((2.0 * i + 1.0) * std::numbers::pi / 1024.0);
    const long v = std::lround(-std::log2(s) * 256.0);
    quarter[i] = static_cast<u16>(v < LOGSIN_MAX ? v : LOGSIN_MAX);
  }
  for (int p = 0; p < 1024; p++) {
    int idx = (p & 0x100) ? (~p & 0xFF) : (p & 0xFF);
    logsin[p] = quarter[idx];
  }
  for (int f = 0; f < 256; f++) {
    // 10-bit mantissa table indexed by the inverted fraction, with the
    // implicit leading one, scaled to 13 bits.
    int i = 255 - f;
    int m = static_cast<int>(std::lround(std::exp2(i / 256.0) * 1024.0)) - 1024;
    exp13[f] = static_cast<u16>((m | 0x400) << 2);
  }
  for (u32 p = 0; p < 1024; p++) logsin_signed[p] = static_cast<u16>(logsin[p] + (p & 0x200 ? LEVELS : 0));
  for (u32 p = 0; p < FB_SPAN + 1024 + FB_SPAN; p++) logsin_fb[p] = logsin_signed[(p - FB_SPAN) & 0x3FF];
  for (u32 l = 0; l < LEVELS; l++) {
    const i32 v = l >> 8 < 16 ? exp13[l & 0xFF] >> (l >> 8) : 0;
    out_level[l] = static_cast<i16>(v);
    out_level[LEVELS + l] = static_cast<i16>(-v);
    out_level[CARRIER + l] = static_cast<i16>(v >> 5);
    out_level[CARRIER + LEVELS + l] = static_cast<i16>(-v >> 5);
  }
  for (i32 k = 0; k < SUMS; k++) out_scale[k] = (k + SUM_MIN) * 4096 / 195;
  for (i32 k = 0; k < SUMS2; k++) {
    const i32 v = k - SUM2 > 256 ? 256 : k - SUM2 < -257 ? -257 : k - SUM2;
    clamp9[k] = v;
    dac_value[0][k] = v;
    dac_value[1][k] = v < 0 ? v - 7 : v;
    for (u32 l = 0; l < 2; l++) {
      single_out[l][k] = out_scale[6 * 4 * l - SUM_MIN + dac_value[l][k]];
      single_muted[l][k] = out_scale[6 * 4 * l - SUM_MIN];
    }
  }
}

const tables g_tab;

}  // namespace opnx
