// Glue around the canonical YM2612 chip of our FM kit.
#include "sound/fm.h"

#include <cstring>
#include <new>
#include <vector>

#include "base/bytes.h"
#include "base/hash.h"
#include "base/state_range.h"
#include "sound/fm_internal.h"
#include "sound/fmkit/opnx.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The chip's host interface. It keeps every operation of the base in its
// default form: no timers, never busy, no interrupt. The YM2612 status and
// timers that the game reads are modelled on the bus instead.
struct YmfmIface : opnx::chip_interface {};

fm_internal_state fm_internal = {};

namespace {

YmfmIface iface;
// The chip lives in static storage, built on first use and kept for the
// process (never destroyed, so nothing depends on exit-time ordering).
alignas(opnx::ym2612) unsigned char chip_storage[sizeof(opnx::ym2612)];
opnx::ym2612* chip = nullptr;

fm_frame ring[FM_RING_FRAMES];
u32 ring_write = 0;
u32 ring_read = 0;
bool initialised = false;

inline void ensure_init() {
  if (!initialised) fm_init();
}

// clock_rem, x_prev left/right, y_prev left/right: the 20 bytes after the chip state.
void glue_to_bytes(u8* b) {
  put_le32(b, fm_internal.clock_rem);
  put_le32(b + 4, static_cast<u32>(fm_internal.x_prev[0]));
  put_le32(b + 8, static_cast<u32>(fm_internal.x_prev[1]));
  put_le32(b + 12, static_cast<u32>(fm_internal.y_prev[0]));
  put_le32(b + 16, static_cast<u32>(fm_internal.y_prev[1]));
}
void glue_from_bytes(const u8* b) {
  fm_internal.clock_rem = get_le32(b);
  fm_internal.x_prev[0] = static_cast<i32>(get_le32(b + 4));
  fm_internal.x_prev[1] = static_cast<i32>(get_le32(b + 8));
  fm_internal.y_prev[0] = static_cast<i32>(get_le32(b + 12));
  fm_internal.y_prev[1] = static_cast<i32>(get_le32(b + 16));
}

// Loaded glue fields that no chip run leaves are brought into range, one
// "[state]" line each: the remainder stays below one output frame's clocks,
// and the filter memory within 16 bits (its output is clamped to them, its
// input is a kit frame scaled, at most 24,864 from 0 with every channel at
// its DAC's extreme).
void bring_glue_into_range() {
  fm_internal.clock_rem =
      state_range_remainder(fm_internal.clock_rem, FM_CLOCKS_PER_FRAME, "FM clock remainder", "a sample");
  const char* const input[2] = {"FM filter input left", "FM filter input right"};
  const char* const output[2] = {"FM filter output left", "FM filter output right"};
  for (int c = 0; c < 2; ++c) fm_internal.x_prev[c] = state_range_clamp(fm_internal.x_prev[c], -32768, 32767, input[c]);
  for (int c = 0; c < 2; ++c)
    fm_internal.y_prev[c] = state_range_clamp(fm_internal.y_prev[c], -32768, 32767, output[c]);
}

bool write_all(std::FILE* f, const void* p, size_t n) { return n == 0 || std::fwrite(p, 1, n, f) == n; }
bool read_all(std::FILE* f, void* p, size_t n) { return n == 0 || std::fread(p, 1, n, f) == n; }

}  // namespace

void fm_init() {
  if (chip == nullptr) chip = new (chip_storage) opnx::ym2612(iface);
  chip->reset();
  fm_internal.clock_rem = 0;
  fm_internal.x_prev[0] = fm_internal.x_prev[1] = 0;
  fm_internal.y_prev[0] = fm_internal.y_prev[1] = 0;
  ring_write = ring_read = 0;
  initialised = true;
}

void fm_write(u8 port, u8 value) {
  ensure_init();
  if (port <= 3) chip->write(port, value);
}

namespace {

// A kit output value scaled to the mix level, truncating towards zero.
inline i32 scaled(i32 s) { return static_cast<i32>(static_cast<i64>(s) * 195 / 256); }

// The first-order low-pass with unity gain at DC (2 x 9484 = 65536 - 46568)
// of scaled input x after x_prev, from output y_prev, clamped.
inline i32 low_pass(i32 x, i32 x_prev, i32 y_prev) {
  i64 y = ((static_cast<i64>(x) + x_prev) * 9484 + static_cast<i64>(y_prev) * 46568) / 65536;
  if (y > 32767) y = 32767;
  if (y < -32768) y = -32768;
  return static_cast<i32>(y);
}

// One kit output value s through the scale and the filter whose memory is
// (x_prev, y_prev).
inline i16 filter(i32& x_prev, i32& y_prev, i32 s) {
  const i32 x = scaled(s);
  y_prev = low_pass(x, x_prev, y_prev);
  x_prev = x;
  return static_cast<i16>(y_prev);
}

}  // namespace

i16 fm_filter_step(u32 c, i32 s) { return filter(fm_internal.x_prev[c], fm_internal.y_prev[c], s); }

namespace {

// Both sides of n frames into the ring at `out`. With SSE2 the two sides
// go side by side in the two lanes of double vectors: every value on the
// way is an integer or an integer times a power of two well inside the 53
// bits of a double, so each product and sum is exact, and truncating the
// scaled input and the output (clamped first, which truncation keeps) gives
// what the integer arithmetic of `filter` gives.
void filter_frames(const opnx::frame* buf, fm_frame* out, u32 n) {
#if defined(__SSE2__)
  __m128d xp = _mm_set_pd(fm_internal.x_prev[1], fm_internal.x_prev[0]);
  __m128d yp = _mm_set_pd(fm_internal.y_prev[1], fm_internal.y_prev[0]);
  const __m128d scale = _mm_set1_pd(195.0 / 256.0), a = _mm_set1_pd(9484.0), b = _mm_set1_pd(46568.0),
                down = _mm_set1_pd(1.0 / 65536.0), lo = _mm_set1_pd(-32768.0), hi = _mm_set1_pd(32767.0);
  __m128i yi = _mm_setzero_si128();
  for (u32 i = 0; i < n; ++i) {
    const __m128i s = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(buf[i].data));
    const __m128d x = _mm_cvtepi32_pd(_mm_cvttpd_epi32(_mm_mul_pd(_mm_cvtepi32_pd(s), scale)));
    const __m128d y = _mm_mul_pd(_mm_add_pd(_mm_mul_pd(_mm_add_pd(x, xp), a), _mm_mul_pd(yp, b)), down);
    yi = _mm_cvttpd_epi32(_mm_min_pd(_mm_max_pd(y, lo), hi));
    const i32 pair = _mm_cvtsi128_si32(_mm_packs_epi32(yi, yi));
    std::memcpy(&out[i], &pair, sizeof pair);
    xp = x;
    yp = _mm_cvtepi32_pd(yi);
  }
  if (n == 0) return;
  const __m128i xi = _mm_cvttpd_epi32(xp);
  fm_internal.x_prev[0] = _mm_cvtsi128_si32(xi);
  fm_internal.x_prev[1] = _mm_cvtsi128_si32(_mm_srli_si128(xi, 4));
  fm_internal.y_prev[0] = _mm_cvtsi128_si32(yi);
  fm_internal.y_prev[1] = _mm_cvtsi128_si32(_mm_srli_si128(yi, 4));
#else
  i32 xl = fm_internal.x_prev[0], xr = fm_internal.x_prev[1], yl = fm_internal.y_prev[0], yr = fm_internal.y_prev[1];
  for (u32 i = 0; i < n; ++i) {
    out[i].left = filter(xl, yl, buf[i].data[0]);
    out[i].right = filter(xr, yr, buf[i].data[1]);
  }
  fm_internal.x_prev[0] = xl;
  fm_internal.x_prev[1] = xr;
  fm_internal.y_prev[0] = yl;
  fm_internal.y_prev[1] = yr;
#endif
}

}  // namespace

void fm_run(u32 master_clocks) {
  ensure_init();
  if (master_clocks == 0) return;
  const u64 s = static_cast<u64>(fm_internal.clock_rem) + master_clocks;
  if (s < FM_CLOCKS_PER_FRAME) {
    fm_internal.clock_rem = static_cast<u32>(s);
    return;
  }
  u64 k = s / FM_CLOCKS_PER_FRAME;
  fm_internal.clock_rem = static_cast<u32>(s % FM_CLOCKS_PER_FRAME);
  // Frames beyond the ring's room are not generated: their time is lost.
  const u64 room = FM_RING_FRAMES - ring_write;
  if (k > room) k = room;

  opnx::frame buf[FM_CHUNK_FRAMES];
  while (k > 0) {
    const u32 chunk = k < FM_CHUNK_FRAMES ? static_cast<u32>(k) : FM_CHUNK_FRAMES;
    chip->generate(buf, chunk);
    filter_frames(buf, ring + ring_write, chunk);
    ring_write += chunk;
    k -= chunk;
  }
}

u64 fm_pending() { return ring_write - ring_read; }

u64 fm_read(fm_frame* out, u64 max) {
  if (out == nullptr || max == 0) return 0;
  u64 n = ring_write - ring_read;
  if (n > max) n = max;
  std::memcpy(out, ring + ring_read, n * sizeof(fm_frame));
  ring_read += static_cast<u32>(n);
  if (ring_read == ring_write) ring_read = ring_write = 0;
  return n;
}

int fm_save_file(std::FILE* file) {
  ensure_init();
  if (file == nullptr) return 0;
  std::vector<u8> state;
  chip->save_state(state);
  u8 len[4];
  put_le32(len, static_cast<u32>(state.size()));
  u8 glue[20];
  glue_to_bytes(glue);
  if (!write_all(file, len, 4)) return 0;
  if (!write_all(file, state.data(), state.size())) return 0;
  if (!write_all(file, glue, 20)) return 0;
  return 1;
}

int fm_load_file(std::FILE* file) {
  ensure_init();
  if (file == nullptr) return 0;
  u8 b[4];
  if (!read_all(file, b, 4)) return 0;
  const u32 len = get_le32(b);
  if (len > FM_STATE_MAX) return 0;
  std::vector<u8> state(len);
  if (!read_all(file, state.data(), len)) return 0;
  chip->restore_state(state.data(), state.size());
  // From here on each field replaces the live one as it is read; a short
  // read leaves the ones read so far in place (the caller restores its backup).
  if (!read_all(file, b, 4)) return 0;
  fm_internal.clock_rem = get_le32(b);
  for (int c = 0; c < 2; ++c) {
    if (!read_all(file, b, 4)) return 0;
    fm_internal.x_prev[c] = static_cast<i32>(get_le32(b));
  }
  for (int c = 0; c < 2; ++c) {
    if (!read_all(file, b, 4)) return 0;
    fm_internal.y_prev[c] = static_cast<i32>(get_le32(b));
  }
  bring_glue_into_range();
  ring_write = ring_read = 0;
  return 1;
}

u64 fm_save_blob(u8* buffer, u64 capacity) {
  ensure_init();
  std::vector<u8> state;
  chip->save_state(state);
  const u64 n = fm_pending();
  const u64 len = state.size();
  const u64 size = len + 28 + 4 * n;
  if (buffer == nullptr) return size;
  if (capacity < size) return 0;
  u8* p = buffer;
  put_le32(p, static_cast<u32>(len));
  p += 4;
  if (len != 0) std::memcpy(p, state.data(), len);
  p += len;
  glue_to_bytes(p);
  p += 20;
  put_le32(p, static_cast<u32>(n));
  p += 4;
  for (u64 i = 0; i < n; ++i, p += 4) {
    const fm_frame& f = ring[ring_read + i];
    put_le16(p, static_cast<u16>(f.left));
    put_le16(p + 2, static_cast<u16>(f.right));
  }
  return size;
}

int fm_restore_blob(const u8* blob, u64 size) {
  ensure_init();
  if (blob == nullptr || size < 4) return 0;
  const u64 len = get_le32(blob);
  if (len > FM_STATE_MAX || size - 4 < len + 24) return 0;
  const u64 n = get_le32(blob + 4 + len + 20);
  if (n > FM_RING_FRAMES || size != len + 28 + 4 * n) return 0;
  chip->restore_state(blob + 4, len);
  glue_from_bytes(blob + 4 + len);
  bring_glue_into_range();
  const u8* p = blob + len + 28;
  for (u64 i = 0; i < n; ++i, p += 4) {
    ring[i].left = static_cast<i16>(get_le16(p));
    ring[i].right = static_cast<i16>(get_le16(p + 2));
  }
  ring_read = 0;
  ring_write = static_cast<u32>(n);
  return 1;
}

u64 fm_digest() {
  ensure_init();
  std::vector<u8> state;
  chip->save_state(state);
  u8 glue[20];
  glue_to_bytes(glue);
  const u64 h = fnv1a64_buf(FNV1A64_OFFSET_BASIS, state.data(), state.size());
  return fnv1a64_buf(h, glue, sizeof glue);
}
