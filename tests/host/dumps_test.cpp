/*
 * Tests the host's output files: where the executable's directory is found, the PNG writer, the
 * framebuffer hash and screenshots, the RAM and VRAM dumps, and the per-frame log. TempDir gives
 * each test a scratch directory that is both the working directory and exe_dir, so relative names
 * resolve inside it. decode_png reads each written PNG back and checks every layer of its format.
 * The tests share global state (exe_dir, work_ram, machine.vdp, video_framebuffer, the active
 * adapter), so FramebufferGuard, TempDir and the tests themselves save and restore what they
 * change.
 */
#include "host/dumps.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/exe_dir.h"
#include "base/hash.h"
#include "game/adapter.h"
#include "host/video.h"
#include "machine/bus.h"
#include "machine/machine_state.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/test_adapter.h"

namespace {

// An unreadable or missing file yields an empty vector, since the stream iterator starts at its
// end; tests comparing contents or sizes then fail rather than crash.
std::vector<u8> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// PNG stores chunk lengths, CRCs, IHDR sizes and the Adler-32 trailer most significant byte first.
u32 be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }

// A temporary directory that also serves as exe_dir and the working
// directory while a test runs.
struct TempDir {
  std::string path;
  std::string old_cwd;
  // Holds exe_dir as it was before the test, copied back byte for byte in the destructor.
  char saved_exe_dir[512];
  TempDir() {
    char tmpl[] = "/tmp/dumps_test_XXXXXX";
    path = mkdtemp(tmpl);
    char cwd[4096];
    // If the current directory cannot be read, the destructor returns to the root directory
    // instead.
    old_cwd = getcwd(cwd, sizeof cwd) ? cwd : "/";
    EXPECT_EQ(chdir(path.c_str()), 0);
    std::memcpy(saved_exe_dir, exe_dir, sizeof exe_dir);
    // exe_dir_set_from_path keeps the directory part of the given path, so a made-up program name
    // inside the scratch directory makes that directory exe_dir.
    exe_dir_set_from_path((path + "/prog").c_str());
  }
  ~TempDir() {
    std::memcpy(exe_dir, saved_exe_dir, sizeof exe_dir);
    EXPECT_EQ(chdir(old_cwd.c_str()), 0);
    // Removes the scratch directory with everything the test wrote into it; the single quotes keep
    // the mkdtemp name as one shell word.
    std::string cmd = "rm -rf '" + path + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
};

// ---- A PNG reader for exactly what the writer may produce: it checks the
// signature, every chunk CRC, the IHDR fields, the zlib header, the stored
// deflate blocks with their complements, and the Adler-32.

struct DecodedPng {
  bool ok = false;
  std::string error;
  u32 width = 0, height = 0;
  // Every row as stored: a filter byte followed by three bytes per pixel.
  std::vector<u8> raw;              // filtered scanlines
  std::vector<size_t> block_sizes;  // stored block lengths in order
  // Bit 0 is the final-block flag and bits 1 and 2 the block type, so a stored block shows 0, and
  // 1 when it is the last.
  std::vector<u8> block_headers;    // their first byte
  std::vector<std::string> chunk_types;
  std::vector<u32> rgb;  // 0x00RRGGBB per pixel
};

// Adler-32 by the definition: a sums the bytes from 1, b sums the running a, both modulo 65521.
// For the single byte 0, a becomes 1 and b becomes 1, giving 0x00010001.
u32 adler32_ref(const std::vector<u8>& data) {
  u32 a = 1, b = 0;
  for (u8 c : data) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  return b << 16 | a;
}

DecodedPng decode_png(const std::vector<u8>& f) {
  DecodedPng d;
  static const u8 sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // The comma expressions set the error text and return d with ok still false, so each check
  // reports the first thing that is wrong.
  if (f.size() < 8 || std::memcmp(f.data(), sig, 8) != 0) return d.error = "signature", d;
  size_t pos = 8;
  std::vector<u8> idat;
  bool seen_end = false;
  while (pos < f.size()) {
    // A chunk needs at least 12 bytes: length, type and CRC around its data.
    if (f.size() - pos < 12) return d.error = "truncated chunk", d;
    const u32 len = be32(&f[pos]);
    // Compared as a remaining count so that a huge length cannot wrap the sum pos + 12 + len.
    if (f.size() - pos - 12 < len) return d.error = "chunk overruns file", d;
    const std::string type(reinterpret_cast<const char*>(&f[pos + 4]), 4);
    const u32 crc = be32(&f[pos + 8 + len]);
    // The CRC covers the type and the data but not the length field.
    if (crc32_buf(&f[pos + 4], len + 4) != crc) return d.error = "bad CRC in " + type, d;
    d.chunk_types.push_back(type);
    const u8* body = &f[pos + 8];
    if (type == "IHDR") {
      if (len != 13) return d.error = "IHDR length", d;
      d.width = be32(body);
      d.height = be32(body + 4);
      // Bit depth 8, colour type 2 (RGB), and compression, filter and interlace method all 0.
      if (body[8] != 8 || body[9] != 2 || body[10] || body[11] || body[12]) return d.error = "IHDR fields", d;
    } else if (type == "IDAT") {
      idat.insert(idat.end(), body, body + len);
    } else if (type == "IEND") {
      if (len != 0) return d.error = "IEND length", d;
      seen_end = true;
      // IEND is consumed here; anything after it leaves pos short of the file's end and fails the
      // next check.
      pos += 12;
      break;
    }
    pos += 12 + len;
  }
  if (!seen_end || pos != f.size()) return d.error = "IEND not last", d;
  if (d.chunk_types.empty() || d.chunk_types.front() != "IHDR") return d.error = "IHDR first", d;
  // Room for at least the two-byte zlib header and the four-byte Adler-32.
  if (idat.size() < 6) return d.error = "short zlib stream", d;
  // Method 8 (deflate) in the low nibble, the header as a 16-bit number divisible by 31, and no
  // preset dictionary. For example 0x78 0x01 reads as 30721, which is 31 × 991.
  if ((idat[0] & 0x0F) != 8 || ((idat[0] << 8) | idat[1]) % 31 != 0 || (idat[1] & 0x20))
    return d.error = "zlib header", d;
  size_t z = 2;
  for (;;) {
    if (idat.size() - z < 5) return d.error = "block header", d;
    const u8 h = idat[z];
    // The whole header byte must be 0 or 1: a stored block, with the padding up to the byte
    // boundary left zero.
    if ((h >> 1) != 0) return d.error = "not a stored block", d;
    const u32 n = idat[z + 1] | idat[z + 2] << 8;
    const u32 nn = idat[z + 3] | idat[z + 4] << 8;
    // NLEN must be the ones' complement of LEN; a length of 4 needs 0xFFFB.
    if ((n ^ 0xFFFF) != nn) return d.error = "LEN/NLEN", d;
    z += 5;
    if (idat.size() - z < n) return d.error = "block overruns", d;
    d.raw.insert(d.raw.end(), idat.begin() + long(z), idat.begin() + long(z + n));
    d.block_sizes.push_back(n);
    d.block_headers.push_back(h);
    z += n;
    // The final-block flag ends the stream.
    if (h & 1) break;
  }
  // Exactly the four Adler-32 bytes may follow the last block.
  if (idat.size() - z != 4) return d.error = "trailer", d;
  if (be32(&idat[z]) != adler32_ref(d.raw)) return d.error = "Adler-32", d;
  // A 320-pixel row, for example, takes 961 bytes: one filter byte and 960 bytes of colour.
  const size_t row = 3 * size_t(d.width) + 1;
  if (d.raw.size() != row * d.height) return d.error = "image size", d;
  for (u32 y = 0; y < d.height; ++y) {
    const u8* r = &d.raw[y * row];
    if (r[0] != 0) return d.error = "filter byte", d;
    // Packs each pixel's three bytes into 0x00RRGGBB so tests can compare against the source
    // pixels masked to 24 bits.
    for (u32 x = 0; x < d.width; ++x) d.rgb.push_back(u32(r[1 + 3 * x]) << 16 | u32(r[2 + 3 * x]) << 8 | r[3 + 3 * x]);
  }
  d.ok = true;
  return d;
}

// ---- Executable directory -------------------------------------------------------

TEST(ExeDir, ResolvesTheRunningProgram) {
  char saved[512];
  // exe_dir_resolve overwrites the global, which other tests rely on; it is put back at the end.
  std::memcpy(saved, exe_dir, sizeof saved);
  ASSERT_EQ(exe_dir_resolve(), 1);
  const size_t len = std::strlen(exe_dir);
  ASSERT_GT(len, 1u);
  EXPECT_EQ(exe_dir[0], '/');
  EXPECT_EQ(exe_dir[len - 1], '/');
  // This test program lives in that directory.
  std::string self = std::string(exe_dir) + "test_host_dumps_test";
  EXPECT_EQ(access(self.c_str(), X_OK), 0) << self;
  std::memcpy(exe_dir, saved, sizeof saved);
}

// ---- PNG ------------------------------------------------------------------------

TEST(Png, OneWhitePixel) {
  TempDir tmp;
  const u32 white = 0xFFFFFFFFu;
  const std::string path = tmp.file("white.png");
  ASSERT_EQ(png_write_argb(path.c_str(), &white, 1, 1, 1), 0);
  const DecodedPng d = decode_png(read_file(path));
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.width, 1u);
  EXPECT_EQ(d.height, 1u);
  EXPECT_EQ(d.chunk_types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  // One pixel makes a 4-byte scanline (filter byte plus three colour bytes), stored as one block
  // flagged final.
  ASSERT_EQ(d.block_sizes, std::vector<size_t>{4});
  EXPECT_EQ(d.block_headers[0], 1);
  EXPECT_EQ(d.raw, (std::vector<u8>{0, 255, 255, 255}));
}

TEST(Png, LargePictureSplitsIntoStoredBlocksAndHonoursStride) {
  TempDir tmp;
  const i32 w = 160, h = 140, stride = 200;
  // Filling the stride's padding with one value lets the comparison below catch any padding pixel
  // written into the picture.
  std::vector<u32> px(size_t(stride) * h, 0xDEADBEEFu);  // padding must not show
  for (i32 y = 0; y < h; ++y)
    for (i32 x = 0; x < w; ++x)
      px[size_t(y) * stride + x] = u32(y * 7 + x) << 24 | u32(x) << 16 | u32(y) << 8 | u32(x ^ y);
  const std::string path = tmp.file("big.png");
  ASSERT_EQ(png_write_argb(path.c_str(), px.data(), w, h, stride), 0);
  const DecodedPng d = decode_png(read_file(path));
  ASSERT_TRUE(d.ok) << d.error;
  // 140 rows of 160 × 3 + 1 = 481 bytes make 67,340 bytes, which split into a full block of 65,535
  // and a final block of 1,805.
  EXPECT_EQ(d.raw.size(), 67340u);
  EXPECT_EQ(d.block_sizes, (std::vector<size_t>{65535, 1805}));
  EXPECT_EQ(d.block_headers, (std::vector<u8>{0, 1}));
  ASSERT_EQ(d.rgb.size(), size_t(w) * h);
  for (i32 y = 0; y < h; ++y)
    for (i32 x = 0; x < w; ++x)
      ASSERT_EQ(d.rgb[size_t(y) * w + x], px[size_t(y) * stride + x] & 0xFFFFFF) << x << "," << y;
}

TEST(Png, ExactMultipleOfBlockSize) {
  // 21845 pixels of RGB plus one filter byte: one row of exactly 65,536 bytes
  // is one full block and a one-byte block; 65,535 bytes stay in one block.
  TempDir tmp;
  std::vector<u32> px(21845, 0x00123456u);
  ASSERT_EQ(png_write_argb(tmp.file("a.png").c_str(), px.data(), 21845, 1, 21845), 0);
  DecodedPng d = decode_png(read_file(tmp.file("a.png")));
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.block_sizes, (std::vector<size_t>{65535, 1}));
  // 3 rows of 21,844 pixels: 3 x 65,533 = 196,599 bytes, three blocks.
  std::vector<u32> px2(size_t(21844) * 3, 0x00ABCDEFu);
  ASSERT_EQ(png_write_argb(tmp.file("b.png").c_str(), px2.data(), 21844, 3, 21844), 0);
  d = decode_png(read_file(tmp.file("b.png")));
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.block_sizes, (std::vector<size_t>{65535, 65535, 65529}));
  EXPECT_EQ(d.block_headers, (std::vector<u8>{0, 0, 1}));
}

TEST(Png, RefusesBadInput) {
  TempDir tmp;
  const u32 p = 0;
  // A path inside a directory that does not exist cannot be opened.
  EXPECT_EQ(png_write_argb(tmp.file("no/such/dir.png").c_str(), &p, 1, 1, 1), -1);
  struct Case {
    i32 w, h, stride;
  } bad[] = {{0, 1, 1}, {1, 0, 1}, {-1, 1, 1}, {2, 1, 1}};
  for (const Case& c : bad) {
    EXPECT_EQ(png_write_argb(tmp.file("bad.png").c_str(), &p, c.w, c.h, c.stride), -1);
    EXPECT_NE(access(tmp.file("bad.png").c_str(), F_OK), 0) << "no file for a refused picture";
  }
  // A null pixel pointer is refused as well.
  EXPECT_EQ(png_write_argb(tmp.file("bad.png").c_str(), nullptr, 1, 1, 1), -1);
  // A full device is reported, not taken for a written picture.
  EXPECT_EQ(png_write_argb("/dev/full", &p, 1, 1, 1), -1);
}

// ---- Framebuffer hash and screenshots --------------------------------------------

// Saves and restores the video module's framebuffer record around a test.
struct FramebufferGuard {
  // Copies the framebuffer record when the guard is built; the destructor restores it before the
  // pixels vector is freed, so the global never points at freed pixels after the test.
  video_framebuffer_record saved = video_framebuffer;
  std::vector<u32> pixels;
  void use(i32 stride, i32 width, i32 height) {
    // Sized for stride × VIDEO_ROWS, not the given height, so a later raise of out_height stays
    // inside the buffer.
    pixels.assign(size_t(stride) * VIDEO_ROWS, 0);
    video_framebuffer.pixels = pixels.data();
    video_framebuffer.stride = stride;
    video_framebuffer.out_width = width;
    video_framebuffer.out_height = height;
  }
  ~FramebufferGuard() { video_framebuffer = saved; }
};

TEST(FramebufferHash, RowsAndBytesInMemoryOrder) {
  // Nothing to hash leaves the FNV-1a offset basis unchanged.
  EXPECT_EQ(framebuffer_hash(nullptr, 0, 0, 512), FNV1A64_OFFSET_BASIS);
  const u32 px[6] = {0x11223344u, 0x55667788u, 0xAAAAAAAAu, 0x99AABBCCu, 0xDDEEFF00u, 0xBBBBBBBBu};
  // Two rows of two pixels, stride 3: the third pixel of each row is padding.
  const u8 expect_bytes[] = {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55,
                             0xCC, 0xBB, 0xAA, 0x99, 0x00, 0xFF, 0xEE, 0xDD};
  EXPECT_EQ(framebuffer_hash(px, 2, 2, 3), fnv1a64_buf(FNV1A64_OFFSET_BASIS, expect_bytes, sizeof expect_bytes));
  // Zero rows hash nothing, whatever the width.
  EXPECT_EQ(framebuffer_hash(px, 2, 0, 3), FNV1A64_OFFSET_BASIS);

  FramebufferGuard fb;
  fb.use(3, 2, 0);
  EXPECT_EQ(video_framebuffer_hash(), FNV1A64_OFFSET_BASIS);
  std::memcpy(fb.pixels.data(), px, sizeof px);
  video_framebuffer.out_height = 2;
  EXPECT_EQ(video_framebuffer_hash(), framebuffer_hash(px, 2, 2, 3));
  // Index 2 is the padding after the first row (stride 3, width 2).
  fb.pixels[2] = 0;  // padding: no change
  EXPECT_EQ(video_framebuffer_hash(), framebuffer_hash(px, 2, 2, 3));
  // Index 4 is the second pixel of the second row, inside the picture, so the hash must change.
  fb.pixels[4] ^= 1;
  EXPECT_NE(video_framebuffer_hash(), framebuffer_hash(px, 2, 2, 3));
}

TEST(Screenshot, WritesTheFramebufferAsPng) {
  TempDir tmp;
  FramebufferGuard fb;
  fb.use(512, 320, 224);
  for (i32 y = 0; y < 224; ++y)
    for (i32 x = 0; x < 320; ++x) fb.pixels[size_t(y) * 512 + x] = 0xFF000000u | u32(x * 1000 + y);
  // colour_pixels is all white; if the screenshot read from it, the colour checks below would
  // fail.
  std::vector<u32> colour(512 * 480, 0xFFFFFFFFu);  // the colour-model copy is never written
  video_framebuffer.colour_pixels = colour.data();

  testing::internal::CaptureStderr();
  EXPECT_EQ(screenshot_write("shot.png"), 1);
  std::string err = testing::internal::GetCapturedStderr();
  // A relative name is joined to exe_dir, here the scratch directory, and the full path is
  // reported.
  EXPECT_EQ(err, "[SCREENSHOT] wrote " + tmp.file("shot.png") + "\n");
  const DecodedPng d = decode_png(read_file(tmp.file("shot.png")));
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.width, 320u);
  EXPECT_EQ(d.height, 224u);
  EXPECT_EQ(d.rgb[5 * 320 + 7], u32(7 * 1000 + 5) & 0xFFFFFF);
  EXPECT_EQ(d.rgb[223 * 320 + 319], u32(319 * 1000 + 223) & 0xFFFFFF);

  // A zero output height means no frame has been drawn; the writer refuses and says so.
  video_framebuffer.out_height = 0;  // no picture to write
  testing::internal::CaptureStderr();
  EXPECT_EQ(screenshot_write("none.png"), 0);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[SCREENSHOT] failed to write " + tmp.file("none.png") + ": no picture yet\n");
}

// ---- RAM and VRAM dumps ------------------------------------------------------------

TEST(Dumps, RelativePathsJoinTheExecutableDirectory) {
  TempDir tmp;
  ASSERT_EQ(mkdir(tmp.file("dumps").c_str(), 0755), 0);
  for (u32 i = 0; i < WORK_RAM_SIZE; ++i) work_ram[i] = u8(i * 31 + (i >> 8));
  // exe_dir is <tmp>/ ; the working directory is <tmp> too, so go one level
  // down for the executable's directory to tell the two apart.
  exe_dir_set_from_path((tmp.path + "/dumps/prog").c_str());
  ASSERT_EQ(mkdir(tmp.file("dumps/dumps").c_str(), 0755), 0);

  testing::internal::CaptureStderr();
  EXPECT_EQ(ramdump_write("dumps/ram.bin"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[RAMDUMP] wrote " + tmp.file("dumps/dumps/ram.bin") + "\n");
  const std::vector<u8> got = read_file(tmp.file("dumps/dumps/ram.bin"));
  ASSERT_EQ(got.size(), WORK_RAM_SIZE);
  EXPECT_EQ(std::memcmp(got.data(), work_ram, WORK_RAM_SIZE), 0);

  // Paths that count as absolute are used unchanged (here: relative to the
  // working directory, since Linux treats them as plain names).
  const char* absolute[] = {"C:ram.bin", "\\ram2.bin", "z:x.bin"};
  for (const char* p : absolute) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(ramdump_write(p), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("[RAMDUMP] wrote ") + p + "\n");
    // Opened by the plain name, these files appear in the working directory, the scratch
    // directory.
    EXPECT_EQ(read_file(tmp.file(p)).size(), WORK_RAM_SIZE) << p;
  }
  const std::string abs = tmp.file("abs.bin");
  testing::internal::CaptureStderr();
  EXPECT_EQ(ramdump_write(abs.c_str()), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[RAMDUMP] wrote " + abs + "\n");
  // "1:" is not a letter and a colon: joined.
  testing::internal::CaptureStderr();
  // Only a letter before the colon marks a drive, so "1:x.bin" is joined to exe_dir like any
  // relative name.
  EXPECT_EQ(ramdump_write("1:x.bin"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[RAMDUMP] wrote " + tmp.file("dumps/1:x.bin") + "\n");
}

TEST(Dumps, FailuresAreReported) {
  TempDir tmp;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ramdump_write("missing/ram.bin"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[RAMDUMP] failed to open " + tmp.file("missing/ram.bin") + ": No such file or directory\n");
  testing::internal::CaptureStderr();
  // An empty name resolves to exe_dir itself, which cannot be opened as a file.
  EXPECT_EQ(ramdump_write(""), 0);  // the directory itself
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[RAMDUMP] failed to open " + tmp.path + "/: Is a directory\n");
  testing::internal::CaptureStderr();
  // The open succeeds and the write fails, which is reported as "failed while writing" rather than
  // "failed to open".
  EXPECT_EQ(ramdump_write("/dev/full"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[RAMDUMP] failed while writing /dev/full: No space left on device\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(vramdump_write("missing/vram.bin"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[VRAMDUMP] failed to open " + tmp.file("missing/vram.bin") + ": No such file or directory\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(vramdump_write("/dev/full"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[VRAMDUMP] failed while writing /dev/full: No space left on device\n");
}

// A full disk during a dump or a screenshot: the earlier file of that name
// stays byte for byte (it used to be truncated to 0 bytes), nothing else is
// left behind, and the failure is said.
TEST(Dumps, AFailedWriteKeepsTheEarlierFile) {
  TempDir tmp;
  FramebufferGuard fb;
  fb.use(512, 320, 224);
  const std::vector<u8> earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
  for (const char* name : {"ram.bin", "vram.bin", "shot.png"}) {
    std::ofstream(tmp.file(name), std::ios::binary).write(reinterpret_cast<const char*>(earlier.data()), 7);
  }
  testing::internal::CaptureStderr();
  {
    // While full is in scope, writes beyond 4096 bytes fail with "File too large", as the expected
    // messages show; RAM, VRAM and the screenshot all exceed that.
    const file_size_limit full(4096);  // each needs more than that
    EXPECT_EQ(ramdump_write("ram.bin"), 0);
    EXPECT_EQ(vramdump_write("vram.bin"), 0);
    EXPECT_EQ(screenshot_write("shot.png"), 0);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[RAMDUMP] failed while writing " + tmp.file("ram.bin") +
                ": File too large\n[VRAMDUMP] failed while writing " + tmp.file("vram.bin") +
                ": File too large\n[SCREENSHOT] failed to write " + tmp.file("shot.png") + ": File too large\n");
  // Each earlier 7-byte file must still hold exactly "earlier".
  for (const char* name : {"ram.bin", "vram.bin", "shot.png"}) EXPECT_EQ(read_file(tmp.file(name)), earlier) << name;
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // Only the three original names remain, so no temporary file is left behind.
  EXPECT_EQ(left, (std::vector<std::string>{"ram.bin", "shot.png", "vram.bin"}));
}

TEST(Dumps, VramDumpReportsTableBases) {
  TempDir tmp;
  for (u32 i = 0; i < sizeof machine.vdp.vram; ++i) machine.vdp.vram[i] = u8(i ^ (i >> 8));
  u8 saved_regs[24];
  std::memcpy(saved_regs, machine.vdp.regs, sizeof saved_regs);
  // All bits set: only the masked bits count.
  machine.vdp.regs[2] = 0xFF;
  machine.vdp.regs[3] = 0xFF;
  machine.vdp.regs[4] = 0xFF;
  machine.vdp.regs[5] = 0xFF;
  machine.vdp.regs[13] = 0xFF;
  testing::internal::CaptureStderr();
  EXPECT_EQ(vramdump_write("vram.bin"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[VRAMDUMP] wrote " + tmp.file("vram.bin") +
                " (planeA=$E000 planeB=$E000 window=$F800 sprites=$FE00 hscroll=$FC00)\n");
  // 0x30 gives $C000 for plane A, matching the pattern of bits 3 to 5 taken as multiples of $2000
  // that 0xFF gave as $E000.
  machine.vdp.regs[2] = 0x30;   // $C000
  machine.vdp.regs[3] = 0x2C;   // $B000
  machine.vdp.regs[4] = 0x07;   // $E000
  machine.vdp.regs[5] = 0x78;   // $F000
  machine.vdp.regs[13] = 0x3F;  // $FC00
  testing::internal::CaptureStderr();
  EXPECT_EQ(vramdump_write("vram.bin"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[VRAMDUMP] wrote " + tmp.file("vram.bin") +
                " (planeA=$C000 planeB=$E000 window=$B000 sprites=$F000 hscroll=$FC00)\n");
  const std::vector<u8> got = read_file(tmp.file("vram.bin"));
  ASSERT_EQ(got.size(), 65536u);
  EXPECT_EQ(std::memcmp(got.data(), machine.vdp.vram, 65536), 0);
  // Puts the registers back for later tests; the VRAM pattern is left in place.
  std::memcpy(machine.vdp.regs, saved_regs, sizeof saved_regs);
}

// ---- Frame log ---------------------------------------------------------------------

TEST(FrameLog, LineValuesAndFrameLimit) {
  TempDir tmp;
  game_profile_record profile = test_game_profile;
  // Each profile address maps to work_ram at its low 16 bits, the same mask put8 uses.
  profile.game_mode_addr = 0xFFF600;
  profile.vblank_flag_offset = 0xF62A;
  // A long read at $FFFFFE takes $FFFE–$FFFF and then $0000–$0001, so fcnt reads A1B2C3D4 from the
  // two words written below.
  profile.frame_counter_addr = 0xFFFFFE;  // the long wraps to $FF0000
  // With the object at $FFFFF0, O+16 wraps to $0000, the same word as fcnt's low half, so xvel
  // also reads C3D4; O+34 and O+36 wrap to $0012 and $0014.
  profile.object0_addr = 0xFFFFF0;        // O+20 and O+36 wrap
  adapter_use(&test_game_spec, &profile);

  std::memset(work_ram, 0, WORK_RAM_SIZE);
  auto put8 = [](u32 off, u8 v) { work_ram[off & 0xFFFF] = v; };
  auto put16 = [&](u32 off, u16 v) {
    put8(off, u8(v >> 8));
    put8(off + 1, u8(v));
  };
  put8(0xF600, 0x8C);     // mode
  put8(0xF62A, 0x5A);     // vbl, lk
  put16(0xF628, 0x1234);  // cnt
  put16(0xF700, 0xBEEF);  // scrl
  put16(0xF680, 0x0F0F);  // plc
  put16(0xFFFE, 0xA1B2);  // fcnt high word
  put16(0x0000, 0xC3D4);  // fcnt low word (wrapped)
  put8(0xFFF0, 0x01);
  put8(0xFFF1, 0x02);  // obj0
  put16(0xFFF8, 0x1111);
  put16(0xFFFC, 0x2222);  // xpos, ypos
  put16(0x0000, 0xC3D4);  // xvel = O+16 = $0000
  put16(0x0002, 0x3333);
  put16(0x0004, 0x4444);  // yvel, inrt
  put8(0x0014, 0x77);     // rtn (O+36)
  put8(0x0012, 0x66);     // st (O+34)
  put8(0xF602, 0x21);
  put8(0xF603, 0x22);
  put8(0xF604, 0x23);
  put8(0xF605, 0x24);
  put8(0xB080, 0x31);
  put8(0xB0A4, 0x32);
  put16(0xB088, 0x3334);
  put16(0xB0B0, 0x3536);
  put8(0xB09E, 0x37);
  put8(0xB140, 0x41);
  put8(0xB164, 0x42);
  put8(0xB1C0, 0x43);
  put8(0xB1E4, 0x44);
  put8(0xB180, 0x45);
  put8(0xB1A4, 0x46);
  put8(0xF623, 0x47);

  // Writes before framelog_open are dropped without error.
  framelog_write(1);  // not open: nothing, no crash
  ASSERT_EQ(framelog_open(tmp.file("frames.log").c_str()), 1);
  framelog_write(7);
  // Flushed after each line: readable while the log is open.
  std::vector<u8> early = read_file(tmp.file("frames.log"));
  EXPECT_FALSE(early.empty());
  // Frame 9999 is logged and frame 10000 is not, so only F007 and F9999 lines appear below.
  framelog_write(9999);
  framelog_write(10000);
  framelog_close();
  framelog_write(2);  // closed again: nothing
  // A null file is ignored.
  framelog_write_to(nullptr, 3);
  // Clears the adapter set above so later tests do not see this profile.
  adapter_use(nullptr, nullptr);

  // Logging does not change work RAM, so both lines carry this same hash; it is computed after all
  // the writes above.
  const u64 wh = fnv1a64_buf(FNV1A64_OFFSET_BASIS, work_ram, WORK_RAM_SIZE);
  char hash[32];
  std::snprintf(hash, sizeof hash, "%016llX", static_cast<unsigned long long>(wh));
  const std::string rest = std::string(" wh=") + hash +
                           " mode=8C vbl=5A cnt=1234 scrl=BEEF plc=0F0F fcnt=A1B2C3D4 obj0=01/02 xpos=1111 "
                           "ypos=2222 xvel=C3D4 yvel=3333 inrt=4444 rtn=77 log=21/22 phys=23/24 st=66 lk=5A "
                           "pc=000000 tc=31/32 x=3334 tgt=3536 dur=37 bg=41/42 left=43/44 bottom=45/46 tf=47\n";
  const std::vector<u8> got = read_file(tmp.file("frames.log"));
  // Frame numbers print with at least three digits: 7 becomes F007 and 9999 stays F9999.
  EXPECT_EQ(std::string(got.begin(), got.end()), "F007" + rest + "F9999" + rest);
}

}  // namespace
