// Renders a fixture scene through the line renderer and writes it as a PNG
// (8-bit RGB, stored deflate blocks) so a person can look at it.
//
//   vdp_scene_png OUT.png [margin] [min_width]
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "machine/vdp.h"
#include "machine/vdp_render.h"
#include "tests/machine/vdp_fixture.h"

namespace {

// Global so it starts zeroed; demo_scene fills it before anything reads it.
vdp_state g_vdp;

u32 crc_table[256];

// Builds the reflected CRC-32 table (polynomial 0xEDB88320) that PNG chunk checksums use; main
// must call it before any chunk is written.
void crc_init() {
  for (u32 n = 0; n < 256; ++n) {
    u32 c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    crc_table[n] = c;
  }
}

u32 crc32(const u8* p, size_t n, u32 crc = 0) {
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = crc_table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void put_be32(std::vector<u8>& out, u32 v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(u8(v >> s));
}

// The length field counts only the data, while the CRC covers type and data, so the CRC start is
// taken after the length is written.
void chunk(std::vector<u8>& png, const char* type, const std::vector<u8>& data) {
  put_be32(png, u32(data.size()));
  const size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  put_be32(png, crc32(png.data() + start, png.size() - start));
}

// rgb: height rows of width * 3 bytes.
std::vector<u8> encode_png(const std::vector<u8>& rgb, u32 width, u32 height) {
  std::vector<u8> raw;  // each row: filter byte 0, then the pixels
  for (u32 y = 0; y < height; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), rgb.begin() + y * width * 3, rgb.begin() + (y + 1) * width * 3);
  }
  // zlib header: deflate with a 32 KiB window; 0x7801 is a multiple of 31, as the header check
  // needs.
  std::vector<u8> z = {0x78, 0x01};
  size_t pos = 0;
  // Stored blocks hold at most 65535 bytes each, with the final bit on the last, and LEN and NLEN
  // little-endian. For example, 320x224 gives rows of 961 bytes and 215264 in all, so the blocks
  // are 65535, 65535, 65535 and 18659.
  do {
    const size_t n = raw.size() - pos < 65535 ? raw.size() - pos : 65535;
    z.push_back(pos + n == raw.size() ? 1 : 0);
    z.push_back(u8(n));
    z.push_back(u8(n >> 8));
    z.push_back(u8(~n));
    z.push_back(u8(~n >> 8));
    z.insert(z.end(), raw.begin() + pos, raw.begin() + pos + n);
    pos += n;
  } while (pos < raw.size());
  // The Adler-32 of the uncompressed bytes is stored big-endian after the blocks.
  u32 a = 1, b = 0;
  for (u8 c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put_be32(z, b << 16 | a);

  std::vector<u8> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<u8> ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  // Bit depth 8, colour type 2 (truecolour), then compression, filter and interlace 0.
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", {});
  return png;
}

// A viewing approximation of the console's colours: 3-bit levels, halved
// for shadow, lifted by half for highlight.
void index_to_rgb(const vdp_state* vdp, u8 index, u8* rgb) {
  if (index >= 192) {
    rgb[0] = rgb[1] = rgb[2] = 0;
    return;
  }
  const u16 c = vdp->cram[index & 63];
  for (int ch = 0; ch < 3; ++ch) {
    // Three-bit levels sit at bits 1-3, 5-7 and 9-11. Level 7 gives 252 normally, 126 in shadow
    // and 252 in highlight.
    const u32 level = (c >> (1 + 4 * ch)) & 7;
    u32 v = level * 36;
    if (index >= 128) v = 126 + level * 18;
    else if (index >= 64) v = level * 18;
    rgb[ch] = u8(v);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT.png [margin] [min_width]\n", argv[0]);
    return 1;
  }
  crc_init();
  vdp_state* vdp = &g_vdp;
  vdp_fixture::demo_scene(vdp);
  if (argc > 2) vdp_set_widescreen_margin(std::atoi(argv[2]));
  if (argc > 3) vdp_set_min_output_width(std::atoi(argv[3]));

  const u32 height = vdp_frame_height(vdp);
  const u32 width = vdp_output_width(vdp);
  std::vector<u8> rgb(size_t(width) * height * 3);
  u8 line[VDP_LINE_MAX];
  // Pixels past a line's returned width stay zero (black), and x < width keeps longer lines inside
  // the row.
  for (u32 row = 0; row < height; ++row) {
    const u32 w = vdp_render_line(vdp, row, line);
    for (u32 x = 0; x < w && x < width; ++x) index_to_rgb(vdp, line[x], &rgb[(size_t(row) * width + x) * 3]);
  }
  const std::vector<u8> png = encode_png(rgb, width, height);
  FILE* f = std::fopen(argv[1], "wb");
  if (!f || std::fwrite(png.data(), 1, png.size(), f) != png.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "[vdp-scene] cannot write %s\n", argv[1]);
    return 1;
  }
  std::fprintf(stderr, "[vdp-scene] wrote %s (%ux%u)\n", argv[1], width, height);
  return 0;
}
