// Checks what a run of the busy benchmark cartridge (tests/fixtures/busy.s)
// left behind: that its screenshot shows both planes and all 80 sprites, and
// that its WAV capture holds both the FM and the PSG.
//
//   busy_check SCREENSHOT.png CAPTURE.wav
//
// The picture (320x224): no backdrop pixel anywhere (both planes are full);
// each sprite's top-left square red where no other row of sprites shares the
// line; the gaps between the squares show plane A (green) or, where plane
// A's checker is transparent, plane B's two blues; each of the three layers
// covers a fair share of the screen. Colours are told apart by their
// strongest component only, so the check does not pin colour levels.
//
// The sound: the cartridge pans the FM to the left and the PSG is mono, so
// the right channel is the PSG alone and left minus right the FM alone; both
// must swing well beyond a few steps.
//
// Prints one line per finding that fails and exits 1 if any did.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/types.h"

namespace {

int failures = 0;

void fail(const std::string& what) {
  std::fprintf(stderr, "[busy_check] %s\n", what.c_str());
  ++failures;
}

bool read_file(const char* path, std::vector<u8>& out) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  u8 buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return true;
}

u32 be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
u32 le32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }
u16 le16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }

struct picture {
  u32 width = 0, height = 0;
  std::vector<u8> rgb;  // width * height * 3
};

// An 8-bit RGB PNG whose zlib stream is made of stored blocks, rows without
// filtering: what the runner's screenshot writer produces.
bool decode_png(const std::vector<u8>& file, picture& pic, std::string& why) {
  static const u8 sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (file.size() < 8 || std::memcmp(file.data(), sig, 8) != 0) {
    why = "not a PNG";
    return false;
  }
  std::vector<u8> z;
  for (size_t at = 8; at + 12 <= file.size();) {
    const u32 len = be32(&file[at]);
    if (len > file.size() - at - 12) {
      why = "truncated chunk";
      return false;
    }
    const u8* type = &file[at + 4];
    const u8* data = &file[at + 8];
    if (std::memcmp(type, "IHDR", 4) == 0 && len >= 13) {
      pic.width = be32(data);
      pic.height = be32(data + 4);
      if (data[8] != 8 || data[9] != 2) {
        why = "not 8-bit RGB";
        return false;
      }
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      z.insert(z.end(), data, data + len);
    }
    at += 12 + len;
  }
  const size_t row = size_t(pic.width) * 3 + 1;
  std::vector<u8> raw;
  size_t at = 2;  // the zlib header
  for (bool last = false; !last;) {
    if (at + 5 > z.size() || (z[at] & 6) != 0) {
      why = "not a stream of stored blocks";
      return false;
    }
    last = (z[at] & 1) != 0;
    const u16 n = le16(&z[at + 1]);
    if (static_cast<u16>(~le16(&z[at + 3])) != n || at + 5 + n > z.size()) {
      why = "broken stored block";
      return false;
    }
    raw.insert(raw.end(), z.begin() + at + 5, z.begin() + at + 5 + n);
    at += 5 + n;
  }
  if (pic.width == 0 || raw.size() != row * pic.height) {
    why = "image data of the wrong size";
    return false;
  }
  for (u32 y = 0; y < pic.height; ++y) {
    if (raw[y * row] != 0) {
      why = "filtered rows";
      return false;
    }
    pic.rgb.insert(pic.rgb.end(), raw.begin() + y * row + 1, raw.begin() + (y + 1) * row);
  }
  return true;
}

enum layer { BACKDROP, SPRITE, PLANE_A, PLANE_B, OTHER };
const char* const layer_names[] = {"backdrop", "sprite", "plane A", "plane B", "other"};

layer classify(const u8* p) {
  const int r = p[0], g = p[1], b = p[2];
  if (r < 32 && g < 32 && b < 32) return BACKDROP;
  if (r > g && r > b) return SPRITE;
  if (g > r && g > b) return PLANE_A;
  if (b > r && b > g) return PLANE_B;
  return OTHER;
}

void check_picture(const picture& pic) {
  if (pic.width != 320 || pic.height != 224) {
    fail("screenshot is " + std::to_string(pic.width) + "x" + std::to_string(pic.height) + ", not 320x224");
    return;
  }
  auto at = [&](u32 x, u32 y) { return &pic.rgb[(size_t(y) * pic.width + x) * 3]; };
  auto expect = [&](u32 x, u32 y, layer want) {
    const layer got = classify(at(x, y));
    if (got != want)
      fail("pixel (" + std::to_string(x) + "," + std::to_string(y) + ") shows " + layer_names[got] + ", not " +
           layer_names[want]);
  };
  u32 count[5] = {};
  for (u32 y = 0; y < pic.height; ++y)
    for (u32 x = 0; x < pic.width; ++x) ++count[classify(at(x, y))];
  const u32 all = pic.width * pic.height;
  if (count[BACKDROP] != 0) fail(std::to_string(count[BACKDROP]) + " backdrop pixels: a plane has holes");
  if (count[OTHER] != 0) fail(std::to_string(count[OTHER]) + " pixels of no layer's colour");
  const u32 share[4] = {0, 20, 5, 5};  // lowest percentage of the screen per layer
  for (int l = SPRITE; l <= PLANE_B; ++l)
    if (count[l] * 100 < share[l] * all)
      fail(std::string(layer_names[l]) + " covers " + std::to_string(count[l] * 100 / all) + "% of the screen");
  // Sprite (column c, row r) starts at (32c, 28r); 10 lines into it no other
  // row of sprites shares the line, and its top-left square is opaque.
  for (u32 r = 0; r < 8; ++r)
    for (u32 c = 0; c < 10; ++c) expect(32 * c + 2, 28 * r + 10, SPRITE);
  // Column 6 of a sprite cell is a gap. Plane A's cell (0, 0) is opaque on
  // the right half of its top rows and the left half of its bottom rows; its
  // neighbour (1, 0) the other way round; below them plane B's cells (0, 0)
  // and (1, 0) are its two blues.
  expect(6, 2, PLANE_A);
  expect(14, 6, PLANE_A);
  expect(6, 6, PLANE_B);
  expect(14, 2, PLANE_B);
  if (classify(at(6, 6)) == PLANE_B && classify(at(14, 2)) == PLANE_B && at(6, 6)[2] == at(14, 2)[2])
    fail("plane B's two tiles show the same colour");
}

void check_sound(const std::vector<u8>& file) {
  if (file.size() < 44 || std::memcmp(file.data(), "RIFF", 4) != 0 || std::memcmp(file.data() + 8, "WAVE", 4) != 0 ||
      le16(&file[20]) != 1 || le16(&file[22]) != 2 || le16(&file[34]) != 16 || std::memcmp(&file[36], "data", 4) != 0) {
    fail("the capture is not a 16-bit stereo PCM WAV file");
    return;
  }
  const u32 rate = le32(&file[24]);
  const size_t frames = std::min<size_t>(le32(&file[40]), file.size() - 44) / 4;
  if (frames < rate / 4) {
    fail("the capture holds " + std::to_string(frames) + " frames, less than a quarter second");
    return;
  }
  // Standard deviation of the PSG (right) and of the FM (left - right).
  double sum[2] = {}, sq[2] = {};
  for (size_t i = 0; i < frames; ++i) {
    const double l = static_cast<i16>(le16(&file[44 + 4 * i]));
    const double r = static_cast<i16>(le16(&file[46 + 4 * i]));
    const double v[2] = {r, l - r};
    for (int k = 0; k < 2; ++k) {
      sum[k] += v[k];
      sq[k] += v[k] * v[k];
    }
  }
  const char* const names[2] = {"PSG (right)", "FM (left - right)"};
  for (int k = 0; k < 2; ++k) {
    const double mean = sum[k] / double(frames);
    const double sd = std::sqrt(std::max(0.0, sq[k] / double(frames) - mean * mean));
    std::fprintf(stderr, "[busy_check] %s swings by %.0f\n", names[k], sd);
    if (sd < 500) fail(std::string(names[k]) + " is nearly silent");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SCREENSHOT.png CAPTURE.wav\n", argv[0]);
    return 2;
  }
  std::vector<u8> png, wav;
  if (!read_file(argv[1], png)) fail(std::string("cannot read ") + argv[1]);
  if (!read_file(argv[2], wav)) fail(std::string("cannot read ") + argv[2]);
  if (failures != 0) return 1;
  picture pic;
  std::string why;
  if (decode_png(png, pic, why)) check_picture(pic);
  else fail(std::string(argv[1]) + ": " + why);
  check_sound(wav);
  if (failures == 0) std::fprintf(stderr, "[busy_check] planes, 80 sprites, FM and PSG all there\n");
  return failures == 0 ? 0 : 1;
}
