#include "host/dumps.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/bytes.h"
#include "base/exe_dir.h"
#include "base/hash.h"
#include "game/adapter.h"
#include "host/video.h"
#include "machine/bus.h"
#include "machine/machine_state.h"
#include "platform/os.h"
#include "platform/safe_file.h"

// ---- Executable directory ---------------------------------------------------

i32 exe_dir_resolve() {
  char path[4096];
  if (os_exe_path(path, sizeof path) < 0) {
    exe_dir_set_from_path("");
    return 0;
  }
  return exe_dir_set_from_path(path);
}

// ---- Framebuffer ------------------------------------------------------------

u64 framebuffer_hash(const u32* pixels, i32 width, i32 height, i32 stride) {
  u64 hash = FNV1A64_OFFSET_BASIS;
  if (!pixels || width <= 0 || stride < 0) return hash;
  for (i32 y = 0; y < height; ++y) {
    const u32* row = pixels + size_t(y) * size_t(stride);
    for (i32 x = 0; x < width; ++x) {
      // Memory order of an ARGB word on the host: blue, green, red, alpha.
      hash = fnv1a64_mix_u32(hash, row[x]);
    }
  }
  return hash;
}

u64 video_framebuffer_hash() {
  const video_framebuffer_record& fb = video_framebuffer;
  return framebuffer_hash(fb.pixels, fb.out_width, fb.out_height, fb.stride);
}

// ---- PNG --------------------------------------------------------------------

namespace {

u32 png_crc_table[256];
bool png_crc_table_ready = false;

void png_build_crc_table() {
  for (u32 n = 0; n < 256; ++n) {
    u32 c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    png_crc_table[n] = c;
  }
  png_crc_table_ready = true;
}

u32 png_crc_update(u32 crc, const u8* p, size_t length) {
  for (size_t i = 0; i < length; ++i) crc = png_crc_table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

void put_be32(u8* p, u32 v) {
  p[0] = u8(v >> 24);
  p[1] = u8(v >> 16);
  p[2] = u8(v >> 8);
  p[3] = u8(v);
}

constexpr size_t STORED_BLOCK_MAX = 65535;

}  // namespace

void png_write_chunk(FILE* stream, const char* type, const u8* data, u32 length) {
  if (!png_crc_table_ready) png_build_crc_table();
  u8 head[8];
  put_be32(head, length);
  std::memcpy(head + 4, type, 4);
  u32 crc = png_crc_update(0xFFFFFFFFu, head + 4, 4);
  if (length > 0) crc = png_crc_update(crc, data, length);
  u8 tail[4];
  put_be32(tail, ~crc);
  std::fwrite(head, 1, sizeof head, stream);
  if (length > 0) std::fwrite(data, 1, length, stream);
  std::fwrite(tail, 1, sizeof tail, stream);
}

namespace {

// The raw image's size, or 0 for a picture a PNG cannot hold (no pixel, a
// stride below the width, an IDAT chunk past what its u32 length can say).
size_t png_raw_size(const u32* pixels, i32 width, i32 height, i32 stride) {
  if (!pixels || width <= 0 || height <= 0 || stride < width) return 0;
  const size_t raw_size = size_t(height) * (3 * size_t(width) + 1);
  return raw_size > 0x7F000000u ? 0 : raw_size;
}

// Writes the whole PNG to the stream; false on an allocation failure or a
// stream error (a full disk).
bool png_write_stream(FILE* f, const u32* pixels, i32 width, i32 height, i32 stride, size_t raw_size) {
  static const u8 signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::fwrite(signature, 1, sizeof signature, f);
  u8 ihdr[13];
  put_be32(ihdr, u32(width));
  put_be32(ihdr + 4, u32(height));
  ihdr[8] = 8;   // bit depth
  ihdr[9] = 2;   // colour type RGB
  ihdr[10] = 0;  // compression
  ihdr[11] = 0;  // filter
  ihdr[12] = 0;  // interlace
  png_write_chunk(f, "IHDR", ihdr, sizeof ihdr);

  u8* raw = static_cast<u8*>(std::malloc(raw_size));
  if (!raw) return false;
  u8* out = raw;
  for (i32 y = 0; y < height; ++y) {
    const u32* row = pixels + size_t(y) * size_t(stride);
    *out++ = 0;  // filter type none
    for (i32 x = 0; x < width; ++x) {
      u32 p = row[x];
      *out++ = u8(p >> 16);
      *out++ = u8(p >> 8);
      *out++ = u8(p);
    }
  }

  u32 s1 = 1, s2 = 0;
  for (size_t i = 0; i < raw_size; ++i) {
    s1 = (s1 + raw[i]) % 65521u;
    s2 = (s2 + s1) % 65521u;
  }
  const u32 adler = (s2 << 16) | s1;

  const size_t blocks = (raw_size + STORED_BLOCK_MAX - 1) / STORED_BLOCK_MAX;
  const size_t stream_size = 2 + blocks * 5 + raw_size + 4;
  u8* z = static_cast<u8*>(std::malloc(stream_size));
  if (!z) {
    std::free(raw);
    return false;
  }
  u8* zp = z;
  *zp++ = 0x78;
  *zp++ = 0x01;
  size_t left = raw_size;
  const u8* src = raw;
  while (left > 0) {
    const size_t n = left < STORED_BLOCK_MAX ? left : STORED_BLOCK_MAX;
    left -= n;
    *zp++ = left == 0 ? 1 : 0;  // BFINAL on the last block, BTYPE 00 (stored)
    put_le16(zp, u16(n));
    put_le16(zp + 2, u16(~n));
    zp += 4;
    std::memcpy(zp, src, n);
    zp += n;
    src += n;
  }
  put_be32(zp, adler);
  std::free(raw);

  png_write_chunk(f, "IDAT", z, u32(stream_size));
  std::free(z);
  png_write_chunk(f, "IEND", nullptr, 0);
  return std::ferror(f) == 0;
}

}  // namespace

i32 png_write_argb_target(const safe_file_target* target, const u32* pixels, i32 width, i32 height, i32 stride) {
  // Refuse what cannot be written before touching the file.
  const size_t raw_size = png_raw_size(pixels, width, height, stride);
  if (raw_size == 0 || target == nullptr) return -1;
  // A full disk shows up at the write or the commit: the earlier picture of
  // that name stays, and no truncated one is left behind as a success.
  safe_file_write w;
  FILE* f = safe_file_begin(&w, target, "wb");
  if (!f) return -1;
  if (!png_write_stream(f, pixels, width, height, stride, raw_size)) {
    safe_file_abort(&w);
    return -1;
  }
  return safe_file_commit(&w) == 0 ? 0 : -1;
}

i32 png_write_argb(const char* path, const u32* pixels, i32 width, i32 height, i32 stride) {
  if (!path || png_raw_size(pixels, width, height, stride) == 0) return -1;
  safe_file_target target;
  if (safe_file_at_path(&target, path, 1) != 0) return -1;
  const i32 result = png_write_argb_target(&target, pixels, width, height, stride);
  safe_file_close(&target);
  return result;
}

// ---- Dumps ------------------------------------------------------------------

namespace {

// The path a dump writes to, in the call's own buffer; 0 (after the tag's
// refusal line) when it does not fit.
int resolve_dump_path(const char* tag, const char* path, char (&out)[512]) {
  if (!path) path = "";
  const bool absolute = path_is_absolute(path);
  const char* use = absolute ? path : exe_dir_path(path);
  if (use == nullptr || std::strlen(use) > PATH_TEXT_MAX) {
    path_report_too_long(tag, absolute ? "" : exe_dir, path);
    return 0;
  }
  std::memcpy(out, use, std::strlen(use) + 1);
  return 1;
}

// The target of a dump path (after the rule above), or false after the
// tag's line: the refusal of a path that does not fit, or `fail` with the
// path when its folder cannot be opened.
bool dump_target(const char* tag, const char* fail, const char* path, safe_file_target* target) {
  char full[512];
  if (!resolve_dump_path(tag, path, full)) return false;
  errno = 0;
  if (safe_file_at_path(target, full, 1) == 0) return true;
  std::fprintf(stderr, fail, full, safe_file_reason());
  return false;
}

// Runs a target's writer on the target of a dump path.
i32 write_at_path(const char* tag, const char* fail, const char* path, i32 (*write)(const safe_file_target*)) {
  safe_file_target target;
  if (!dump_target(tag, fail, path, &target)) return 0;
  const i32 result = write(&target);
  safe_file_close(&target);
  return result;
}

// The "failed to open" and "failed while writing" lines of a dump written
// with safe_file_write_whole; true when it was written.
bool dump_written(const char* tag, const safe_file_target* target, i32 result) {
  if (result == -1) std::fprintf(stderr, "%s failed to open %s: %s\n", tag, target->shown, safe_file_reason());
  if (result == -2) std::fprintf(stderr, "%s failed while writing %s: %s\n", tag, target->shown, safe_file_reason());
  return result == 0;
}

}  // namespace

i32 ramdump_write_target(const safe_file_target* target) {
  if (!dump_written("[RAMDUMP]", target, safe_file_write_whole(target, work_ram, WORK_RAM_SIZE))) return 0;
  std::fprintf(stderr, "[RAMDUMP] wrote %s\n", target->shown);
  return 1;
}

i32 vramdump_write_target(const safe_file_target* target) {
  if (!dump_written("[VRAMDUMP]", target, safe_file_write_whole(target, machine.vdp.vram, sizeof machine.vdp.vram)))
    return 0;
  const u8* r = machine.vdp.regs;
  const unsigned plane_a = unsigned(r[2] & 0x38) << 10;
  const unsigned plane_b = unsigned(r[4] & 0x07) << 13;
  const unsigned window = unsigned(r[3] & 0x3E) << 10;
  const unsigned sprites = unsigned(r[5] & 0x7F) << 9;
  const unsigned hscroll = unsigned(r[13] & 0x3F) << 10;
  std::fprintf(stderr,
               "[VRAMDUMP] wrote %s (planeA=$%04X planeB=$%04X window=$%04X sprites=$%04X "
               "hscroll=$%04X)\n",
               target->shown, plane_a, plane_b, window, sprites, hscroll);
  return 1;
}

i32 screenshot_write_target(const safe_file_target* target) {
  // The raw VDP picture, never the colour-model copy.
  const video_framebuffer_record& fb = video_framebuffer;
  if (png_raw_size(fb.pixels, fb.out_width, fb.out_height, fb.stride) == 0) {
    std::fprintf(stderr, "[SCREENSHOT] failed to write %s: no picture yet\n", target->shown);
    return 0;
  }
  errno = 0;
  if (png_write_argb_target(target, fb.pixels, fb.out_width, fb.out_height, fb.stride) == 0) {
    std::fprintf(stderr, "[SCREENSHOT] wrote %s\n", target->shown);
    return 1;
  }
  std::fprintf(stderr, "[SCREENSHOT] failed to write %s: %s\n", target->shown, safe_file_reason());
  return 0;
}

i32 ramdump_write(const char* path) {
  return write_at_path("[RAMDUMP]", "[RAMDUMP] failed to open %s: %s\n", path, ramdump_write_target);
}

i32 vramdump_write(const char* path) {
  return write_at_path("[VRAMDUMP]", "[VRAMDUMP] failed to open %s: %s\n", path, vramdump_write_target);
}

i32 screenshot_write(const char* path) {
  return write_at_path("[SCREENSHOT]", "[SCREENSHOT] failed to write %s: %s\n", path, screenshot_write_target);
}

// ---- Frame log --------------------------------------------------------------

FILE* framelog_file = nullptr;

i32 framelog_open(const char* path) {
  framelog_close();
  if (!path) return 0;
  framelog_file = safe_file_open_log(path);  // a pipe without a reader never holds the start-up
  return framelog_file ? 1 : 0;
}

void framelog_close() {
  if (framelog_file) {
    std::fclose(framelog_file);
    framelog_file = nullptr;
  }
}

namespace {
// Work-RAM reads by 16-bit offset; sums wrap at 16 bits.
unsigned ram8(u32 offset) { return work_ram[offset & 0xFFFF]; }
unsigned ram16(u32 offset) { return (ram8(offset) << 8) | ram8(offset + 1); }
u32 ram32(u32 offset) { return (u32(ram16(offset)) << 16) | ram16(offset + 2); }
}  // namespace

void framelog_write(u32 frame) { framelog_write_to(framelog_file, frame); }

void framelog_write_to(FILE* stream, u32 frame) {
  if (!stream || frame > 9999) return;
  const game_profile_record* prof = adapter_profile;
  const u32 m = prof->game_mode_addr & 0xFFFF;
  const u32 v = prof->vblank_flag_offset;
  const u32 fc = prof->frame_counter_addr & 0xFFFF;
  const u32 o = prof->object0_addr & 0xFFFF;
  const u64 wh = fnv1a64_buf(FNV1A64_OFFSET_BASIS, work_ram, WORK_RAM_SIZE);
  std::fprintf(stream,
               "F%03u wh=%016llX mode=%02X vbl=%02X cnt=%04X scrl=%04X plc=%04X fcnt=%08X "
               "obj0=%02X/%02X xpos=%04X ypos=%04X xvel=%04X yvel=%04X inrt=%04X rtn=%02X "
               "log=%02X/%02X phys=%02X/%02X st=%02X lk=%02X pc=%06X tc=%02X/%02X x=%04X "
               "tgt=%04X dur=%02X bg=%02X/%02X left=%02X/%02X bottom=%02X/%02X tf=%02X\n",
               unsigned(frame), static_cast<unsigned long long>(wh), ram8(m), ram8(v), ram16(0xF628), ram16(0xF700),
               ram16(0xF680), unsigned(ram32(fc)), ram8(o), ram8(o + 1), ram16(o + 8), ram16(o + 12), ram16(o + 16),
               ram16(o + 18), ram16(o + 20), ram8(o + 36), ram8(0xF602), ram8(0xF603), ram8(0xF604), ram8(0xF605),
               ram8(o + 34), ram8(v), 0u, ram8(0xB080), ram8(0xB0A4), ram16(0xB088), ram16(0xB0B0), ram8(0xB09E),
               ram8(0xB140), ram8(0xB164), ram8(0xB1C0), ram8(0xB1E4), ram8(0xB180), ram8(0xB1A4), ram8(0xF623));
  std::fflush(stream);
}
