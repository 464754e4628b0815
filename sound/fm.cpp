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

// The frames and writes the chip owes, in order: fm_run and fm_write gather
// them, and the chip works them out in one call (flush) when something
// reads the frames or the state, or when the batch is full. Within the call
// the chip works each channel through the frames up to its own next change.
constexpr u32 BATCH_FRAMES = 1024;
constexpr u32 BATCH_WRITES = 2048;
opnx::timed_write batch[BATCH_WRITES];
u32 batch_frames = 0;
u32 batch_writes = 0;

// Out of line, so that the entry points the mixer calls per write keep no
// registers for it.
[[gnu::noinline, gnu::cold]] void first_init() { fm_init(); }
inline void ensure_init() {
  if (!initialised) [[unlikely]]
    first_init();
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
  batch_frames = batch_writes = 0;
  fm_internal.clock_rem = 0;
  fm_internal.x_prev[0] = fm_internal.x_prev[1] = 0;
  fm_internal.y_prev[0] = fm_internal.y_prev[1] = 0;
  ring_write = ring_read = 0;
  initialised = true;
}

namespace {
void flush();
}  // namespace

void fm_write(u8 port, u8 value) {
  ensure_init();
  if (port > 3) return;
  if (batch_writes == BATCH_WRITES) flush();
  batch[batch_writes++] = opnx::timed_write{batch_frames, port, value};
}

namespace {

// A kit output value scaled to the mix level, truncating towards zero, in
// integer type T (64 bits for any value, 32 for a kit frame's).
template <class T> inline T scaled(T s) { return s * 195 / 256; }

// The first-order low-pass with unity gain at DC (2 x 9484 = 65536 - 46568)
// in two parts: the input term of scaled input x after x_prev, and the
// output from that term and the previous output y_prev, clamped.
template <class T> inline T low_pass_in(T x, T x_prev) { return (x + x_prev) * 9484; }
inline i32 low_pass_out(i64 in, i32 y_prev) {
  i64 y = (in + static_cast<i64>(y_prev) * 46568) / 65536;
  if (y > 32767) y = 32767;
  if (y < -32768) y = -32768;
  return static_cast<i32>(y);
}

// One kit output value s through the scale and the filter whose memory is
// (x_prev, y_prev).
inline i16 filter(i32& x_prev, i32& y_prev, i32 s) {
  const i64 x = scaled<i64>(s);
  y_prev = low_pass_out(low_pass_in<i64>(x, x_prev), y_prev);
  x_prev = static_cast<i32>(x);
  return static_cast<i16>(y_prev);
}

}  // namespace

// The frames the batch holds come first: they were made before this step.
i16 fm_filter_step(u32 c, i32 s) {
  ensure_init();
  flush();
  return filter(fm_internal.x_prev[c], fm_internal.y_prev[c], s);
}

namespace {

// Whether side c of n frames (n > 0) meets its filter at rest: every kit
// value the same, the input memory already that value scaled, and the
// output unchanged by a step from it. Each frame is then the same step from
// the same memory, so it gives the same output and leaves the memory as it
// was: a silent chip settles there and stays.
bool at_rest(const opnx::frame* buf, u32 n, u32 c) {
  const i32 v = buf[0].data[c];
  if (buf[n - 1].data[c] != v || buf[n / 2].data[c] != v) return false;  // a sounding side, at once
  i32 differ = 0;
  for (u32 i = 1; i < n; ++i) differ |= buf[i].data[c] ^ v;
  if (differ != 0) return false;
  const i32 x = scaled<i32>(v), y = fm_internal.y_prev[c];
  return fm_internal.x_prev[c] == x && low_pass_out(low_pass_in<i32>(x, x), y) == y;
}

// One frame's step of a side's filter in 32 bits, for a kit value s (at
// most 33,272 from 0, so x is at most 25,344) and memory within 16 bits
// (as the loaders leave it, and as the filter leaves it): the numerator is
// then at most 9484 x (25,344 + 32,768) + 46568 x 32,768 = 2,077,074,432
// from 0, inside 32 bits, and the output at most 31,693, inside the clamp,
// which it never reaches. The divisions truncate towards zero, as shifts of
// the value plus the divisor less one below zero.
inline i32 filter_step32(i32& x_prev, i32 y_prev, i32 s) {
  const i32 a = s * 195;
  const i32 x = (a + ((a >> 31) & 255)) >> 8;
  const i32 num = (x + x_prev) * 9484 + y_prev * 46568;
  x_prev = x;
  return (num + ((num >> 31) & 65535)) >> 16;
}

inline bool within16(i32 v) { return v >= -32768 && v <= 32768; }

// Both sides of n frames into the ring at `out`, a frame at a time, the
// two sides' steps side by side. Memory beyond 16 bits (which only a test's
// own values leave) takes its first frame through the 64-bit step, which
// brings it within them.
void filter_frames(const opnx::frame* buf, fm_frame* out, u32 n) {
  if (n == 0) return;
  if (at_rest(buf, n, 0) && at_rest(buf, n, 1)) {
    const fm_frame rest{static_cast<i16>(fm_internal.y_prev[0]), static_cast<i16>(fm_internal.y_prev[1])};
    for (u32 i = 0; i < n; ++i) out[i] = rest;
    return;
  }
  if (!within16(fm_internal.x_prev[0]) || !within16(fm_internal.x_prev[1]) || !within16(fm_internal.y_prev[0]) ||
      !within16(fm_internal.y_prev[1])) {
    out[0].left = filter(fm_internal.x_prev[0], fm_internal.y_prev[0], buf[0].data[0]);
    out[0].right = filter(fm_internal.x_prev[1], fm_internal.y_prev[1], buf[0].data[1]);
    buf++;
    out++;
    if (--n == 0) return;
  }
  i32 xl = fm_internal.x_prev[0], xr = fm_internal.x_prev[1];
  i32 yl = fm_internal.y_prev[0], yr = fm_internal.y_prev[1];
  for (u32 i = 0; i < n; ++i) {
    yl = filter_step32(xl, yl, buf[i].data[0]);
    yr = filter_step32(xr, yr, buf[i].data[1]);
    out[i].left = static_cast<i16>(yl);
    out[i].right = static_cast<i16>(yr);
  }
  fm_internal.x_prev[0] = xl;
  fm_internal.x_prev[1] = xr;
  fm_internal.y_prev[0] = yl;
  fm_internal.y_prev[1] = yr;
}

// The batch through the chip and the filter into the ring.
[[gnu::noinline]] void flush() {
  if (batch_frames == 0 && batch_writes == 0) return;
  opnx::frame buf[BATCH_FRAMES];
  chip->generate(buf, batch_frames, batch, batch_writes);
  filter_frames(buf, ring + ring_write, batch_frames);
  ring_write += batch_frames;
  batch_frames = batch_writes = 0;
}

}  // namespace

void fm_run(u32 master_clocks) {
  ensure_init();
  const u64 s = static_cast<u64>(fm_internal.clock_rem) + master_clocks;
  if (s < FM_CLOCKS_PER_FRAME) {
    fm_internal.clock_rem = static_cast<u32>(s);
    return;
  }
  u64 k = s / FM_CLOCKS_PER_FRAME;
  fm_internal.clock_rem = static_cast<u32>(s - k * FM_CLOCKS_PER_FRAME);
  // Frames beyond the ring's room are not generated: their time is lost.
  const u64 room = FM_RING_FRAMES - ring_write - batch_frames;
  if (k > room) k = room;
  // The frames between a driver's writes, mostly: they fit in the batch.
  if (k < BATCH_FRAMES - batch_frames) {
    batch_frames += static_cast<u32>(k);
    return;
  }
  while (k > 0) {
    const u32 part = k < BATCH_FRAMES - batch_frames ? static_cast<u32>(k) : BATCH_FRAMES - batch_frames;
    batch_frames += part;
    k -= part;
    if (batch_frames == BATCH_FRAMES) flush();
  }
}

u64 fm_pending() {
  flush();
  return ring_write - ring_read;
}

u64 fm_read(fm_frame* out, u64 max) {
  if (out == nullptr || max == 0) return 0;
  flush();
  u64 n = ring_write - ring_read;
  if (n > max) n = max;
  std::memcpy(out, ring + ring_read, n * sizeof(fm_frame));
  ring_read += static_cast<u32>(n);
  if (ring_read == ring_write) ring_read = ring_write = 0;
  return n;
}

int fm_save_file(std::FILE* file) {
  ensure_init();
  flush();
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
  flush();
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
  flush();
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
  flush();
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
  flush();
  std::vector<u8> state;
  chip->save_state(state);
  u8 glue[20];
  glue_to_bytes(glue);
  const u64 h = fnv1a64_buf(FNV1A64_OFFSET_BASIS, state.data(), state.size());
  return fnv1a64_buf(h, glue, sizeof glue);
}
