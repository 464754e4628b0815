// Checks the program's window on a running X server: captures the window's
// pixels and compares them with the picture the frame loop and the menus
// should have put there. The window must show the 320 x 224 game picture at
// twice its size (the default window), so a canvas pixel of the menus lands
// on one window pixel and a frame pixel on a 2 x 2 block.
//
//   window_check title
//       prints the program's window title;
//   window_check grab WINDOW OUT.png
//       writes the window's picture as a PNG (kept when a check fails);
//   window_check game WINDOW FRAME.raw
//       the window shows the game picture doubled: without FRAME.raw, the
//       frame read back from the window is written there (320 x 224 ARGB);
//       with it, the window must show that frame;
//   window_check slots WINDOW DIR FRAME.raw
//       the window shows SAVE STATES as drawn from the slot files in DIR;
//       slot 1 must hold a valid thumbnail made from FRAME.raw (with "-" for
//       FRAME.raw, only the menu is compared);
//   window_check rewind WINDOW FRAME.raw
//       the window shows REWIND over FRAME.raw, every snapshot in the strip
//       being that same frame.
//
// WINDOW is an X window id (decimal or 0x hex). A check prints one line per
// region on stdout and exits 0 when every region matches, 1 when one does
// not (its line names it and the first differing pixel), 2 on bad use or
// when the window cannot be captured or a file read.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "game/adapter.h"
#include "host/dumps.h"
#include "persist/overlay.h"
#include "persist/slots.h"

namespace {

constexpr int GAME_W = 320;
constexpr int GAME_H = 224;

// The captured window, as 0x00RRGGBB.
struct shot {
  int width = 0;
  int height = 0;
  std::vector<u32> pixels;
  u32 at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};

int mask_shift(unsigned long mask) {
  int s = 0;
  while (mask != 0 && (mask & 1) == 0) {
    mask >>= 1;
    ++s;
  }
  return s;
}

// An X error (such as a window that went away) fails the capture instead of
// ending the process from inside Xlib.
bool x_failed = false;
int note_x_error(Display*, XErrorEvent*) {
  x_failed = true;
  return 0;
}

bool grab(const char* id_text, shot* out) {
  XSetErrorHandler(note_x_error);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "window_check: cannot open the X display\n");
    return false;
  }
  const Window window = Window(std::strtoul(id_text, nullptr, 0));
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, window, &attributes) == 0 || x_failed) {
    std::fprintf(stderr, "window_check: no window %s\n", id_text);
    XCloseDisplay(display);
    return false;
  }
  XImage* image =
      XGetImage(display, window, 0, 0, unsigned(attributes.width), unsigned(attributes.height), AllPlanes, ZPixmap);
  if (image == nullptr || x_failed) {
    if (image != nullptr) XDestroyImage(image);
    std::fprintf(stderr, "window_check: cannot read window %s's pixels\n", id_text);
    XCloseDisplay(display);
    return false;
  }
  const int rs = mask_shift(image->red_mask), gs = mask_shift(image->green_mask), bs = mask_shift(image->blue_mask);
  out->width = attributes.width;
  out->height = attributes.height;
  out->pixels.resize(size_t(out->width) * size_t(out->height));
  for (int y = 0; y < out->height; ++y) {
    for (int x = 0; x < out->width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      const u32 r = u32((p & image->red_mask) >> rs) & 0xFF;
      const u32 g = u32((p & image->green_mask) >> gs) & 0xFF;
      const u32 b = u32((p & image->blue_mask) >> bs) & 0xFF;
      out->pixels[size_t(y) * size_t(out->width) + size_t(x)] = (r << 16) | (g << 8) | b;
    }
  }
  XDestroyImage(image);
  XCloseDisplay(display);
  return true;
}

// ---- Expected pictures ---------------------------------------------------------

// The frame a window doubling it must show, ARGB with alpha 0xFF.
struct frame {
  std::vector<u32> pixels = std::vector<u32>(size_t(GAME_W) * GAME_H);
  u32 at(int x, int y) const { return pixels[size_t(y) * GAME_W + size_t(x)]; }
};

bool read_frame(const char* path, frame* out) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  const size_t got = std::fread(out->pixels.data(), 4, out->pixels.size(), f);
  std::fclose(f);
  return got == out->pixels.size();
}

bool write_frame(const char* path, const frame& in) {
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  const size_t put = std::fwrite(in.pixels.data(), 4, in.pixels.size(), f);
  return std::fclose(f) == 0 && put == in.pixels.size();
}

// The 128 x 90 thumbnail the program makes of a presented frame.
std::vector<u32> thumbnail_of(const frame& f) {
  std::vector<u32> t(THUMB_PIXELS);
  for (int y = 0; y < THUMB_HEIGHT; ++y)
    for (int x = 0; x < THUMB_WIDTH; ++x)
      t[size_t(y) * THUMB_WIDTH + size_t(x)] = f.at(x * GAME_W / THUMB_WIDTH, y * GAME_H / THUMB_HEIGHT) | 0xFF000000u;
  return t;
}

// What window pixel (x, y) must show: the doubled frame under the canvas
// (null for the game alone) blended by the canvas's alpha. `slack` is the
// per-channel difference allowed where the canvas is translucent.
struct expectation {
  const frame* game = nullptr;
  const u32* canvas = nullptr;
  u32 at(int x, int y, int* slack) const {
    const u32 under = game != nullptr ? game->at(x / 2, y / 2) & 0xFFFFFF : 0;
    *slack = 0;
    if (canvas == nullptr) return under;
    const u32 over = canvas[size_t(y) * OVERLAY_WIDTH + size_t(x)];
    const u32 a = over >> 24;
    if (a == 0xFF) return over & 0xFFFFFF;
    if (a == 0) return under;
    *slack = 2;
    u32 out = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
      const u32 s = (over >> shift) & 0xFF, d = (under >> shift) & 0xFF;
      out |= ((s * a + d * (255 - a) + 127) / 255) << shift;
    }
    return out;
  }
};

bool close_enough(u32 got, u32 want, int slack) {
  for (int shift = 0; shift <= 16; shift += 8) {
    const int g = int((got >> shift) & 0xFF), w = int((want >> shift) & 0xFF);
    if (g - w > slack || w - g > slack) return false;
  }
  return true;
}

// A named rectangle of the canvas (window) to compare.
struct region {
  char name[48];
  int x, y, w, h;
};

// Compares each region; prints one line each. True when all match.
bool compare(const char* what, const shot& s, const expectation& e, const std::vector<region>& regions) {
  bool all = true;
  for (const region& r : regions) {
    long differ = 0;
    int fx = -1, fy = -1;
    u32 fgot = 0, fwant = 0;
    for (int y = r.y; y < r.y + r.h; ++y) {
      for (int x = r.x; x < r.x + r.w; ++x) {
        int slack = 0;
        const u32 want = e.at(x, y, &slack);
        const u32 got = s.at(x, y);
        if (close_enough(got, want, slack)) continue;
        if (differ++ == 0) fx = x, fy = y, fgot = got, fwant = want;
      }
    }
    if (differ == 0) {
      std::printf("ok   %s: %s (%d,%d %dx%d)\n", what, r.name, r.x, r.y, r.w, r.h);
    } else {
      all = false;
      std::printf(
          "FAIL %s: %s (%d,%d %dx%d): %ld of %d pixels differ; first at (%d,%d): window 0x%06X, expected 0x%06X\n",
          what, r.name, r.x, r.y, r.w, r.h, differ, r.w * r.h, fx, fy, fgot, fwant);
    }
  }
  return all;
}

bool window_is_default_size(const char* what, const shot& s) {
  if (s.width == 2 * GAME_W && s.height == 2 * GAME_H) return true;
  std::printf("FAIL %s: the window is %dx%d, expected %dx%d\n", what, s.width, s.height, 2 * GAME_W, 2 * GAME_H);
  return false;
}

region whole(const char* name) {
  region r{};
  std::snprintf(r.name, sizeof r.name, "%s", name);
  r.w = OVERLAY_WIDTH;
  r.h = OVERLAY_HEIGHT;
  return r;
}

region box(const char* name, int x, int y, int w, int h) {
  region r{};
  std::snprintf(r.name, sizeof r.name, "%s", name);
  r.x = x, r.y = y, r.w = w, r.h = h;
  return r;
}

// ---- Checks --------------------------------------------------------------------

int check_game(const shot& s, const char* frame_path) {
  if (!window_is_default_size("game", s)) return 1;
  frame reference;
  if (read_frame(frame_path, &reference)) {
    expectation e;
    e.game = &reference;
    return compare("game", s, e, {whole("picture")}) ? 0 : 1;
  }
  // No reference yet: read the frame back, and make sure the window shows it
  // doubled and that it has something to show (a uniform picture would hide
  // a shifted or zoomed one).
  frame read_back;
  for (int y = 0; y < GAME_H; ++y)
    for (int x = 0; x < GAME_W; ++x)
      read_back.pixels[size_t(y) * GAME_W + size_t(x)] = s.at(2 * x, 2 * y) | 0xFF000000u;
  expectation e;
  e.game = &read_back;
  if (!compare("game", s, e, {whole("picture in 2x2 blocks")})) return 1;
  long other = 0;
  for (u32 p : read_back.pixels) other += p != read_back.pixels[0];
  if (other < 64) {
    std::printf("FAIL game: the picture is nearly uniform (%ld pixels differ from the first)\n", other);
    return 1;
  }
  if (!write_frame(frame_path, read_back)) {
    std::fprintf(stderr, "window_check: cannot write %s\n", frame_path);
    return 2;
  }
  return 0;
}

std::vector<u32> the_thumbnail;  // what the REWIND strip shows for every selection

int strip_filled() { return 4; }
int strip_interval() { return 6; }
const u32* strip_thumbnail(int) { return the_thumbnail.data(); }

std::string slot_directory;
const char* slot_directory_text() { return slot_directory.c_str(); }
const u32* no_thumbnail() { return nullptr; }

int check_slots(const shot& s, const char* dir, const char* frame_path) {
  const bool with_thumbnail = std::strcmp(frame_path, "-") != 0;
  frame reference;
  if (with_thumbnail && !read_frame(frame_path, &reference)) {
    std::fprintf(stderr, "window_check: cannot read %s\n", frame_path);
    return 2;
  }
  slot_directory = dir;
  if (slot_directory.empty() || slot_directory.back() != '/') slot_directory += '/';
  const slot_source_hooks source = {slot_directory_text, no_thumbnail};
  slots_set_source(&source);
  const u32* canvas = nullptr;
  if (!slots_overlay_open() || !rewind_overlay_draw(&canvas, nullptr, nullptr)) {
    std::fprintf(stderr, "window_check: the SAVE STATES canvas was not drawn\n");
    return 2;
  }
  bool ok = true;
  // The program's own record of slot 1's picture must be the frame shown.
  const std::vector<u32> wanted = thumbnail_of(reference);
  if (!with_thumbnail) {
    // The menu alone, whatever the slots hold.
  } else if (!slot_table[0].exists || !slot_table[0].thumbnail_valid) {
    std::printf("FAIL slots: slot 1 has no %s\n", slot_table[0].exists ? "valid thumbnail" : "save file");
    ok = false;
  } else if (std::memcmp(slot_table[0].thumbnail, wanted.data(), wanted.size() * 4) != 0) {
    std::printf("FAIL slots: slot 1's thumbnail file is not the game picture that was shown\n");
    ok = false;
  } else {
    std::printf("ok   slots: slot 1's thumbnail file holds the game picture\n");
  }
  if (!window_is_default_size("slots", s)) return 1;
  std::vector<region> regions = {box("top bar", 0, 0, 640, 9), box("title at (22,20)", 22, 20, 11 * 16, 16),
                                 box("help line at (23,44)", 23, 44, 54 * 8, 8)};
  for (int j = 0; j < SLOT_COUNT; ++j) {
    const int x = 20 + 207 * (j % 3), y = 68 + 116 * (j / 3);
    char name[48];
    std::snprintf(name, sizeof name, "slot %d box at (%d,%d)", j + 1, x, y);
    regions.push_back(box(name, x, y, 194, 107));
  }
  if (with_thumbnail) regions.push_back(box("slot 1 thumbnail at (26,73)", 26, 73, 120, 84));
  regions.push_back(whole("whole canvas"));
  expectation e;
  e.canvas = canvas;
  ok = compare("slots", s, e, regions) && ok;
  return ok ? 0 : 1;
}

int check_rewind(const shot& s, const char* frame_path) {
  frame reference;
  if (!read_frame(frame_path, &reference)) {
    std::fprintf(stderr, "window_check: cannot read %s\n", frame_path);
    return 2;
  }
  the_thumbnail = thumbnail_of(reference);
  const overlay_ring_hooks ring = {strip_filled, strip_interval, strip_thumbnail, nullptr};
  overlay_set_ring(&ring);
  const u32* canvas = nullptr;
  if (!rewind_overlay_open() || !rewind_overlay_draw(&canvas, nullptr, nullptr)) {
    std::fprintf(stderr, "window_check: the REWIND canvas was not drawn\n");
    return 2;
  }
  if (!window_is_default_size("rewind", s)) return 1;
  std::vector<region> regions = {box("game above the panel", 0, 0, 640, 276), box("accent line", 0, 276, 640, 3),
                                 box("title at (20,288)", 20, 288, 6 * 16, 16)};
  for (int i = 0; i < 4; ++i) {
    char name[48];
    std::snprintf(name, sizeof name, "strip entry %d at (%d,334)", i + 1, 20 + 153 * i);
    regions.push_back(box(name, 20 + 153 * i, 334, 141, 99));
  }
  regions.push_back(whole("whole canvas"));
  expectation e;
  e.game = &reference;
  e.canvas = canvas;
  return compare("rewind", s, e, regions) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "title") == 0) {
    std::printf("%s\n", adapter_window_title());
    return 0;
  }
  const bool known =
      argc >= 4 && (std::strcmp(argv[1], "grab") == 0 || std::strcmp(argv[1], "game") == 0 ||
                    std::strcmp(argv[1], "rewind") == 0 || (std::strcmp(argv[1], "slots") == 0 && argc >= 5));
  if (!known) {
    std::fprintf(stderr, "usage: window_check title | grab|game|rewind WINDOW FILE | slots WINDOW DIR FRAME\n");
    return 2;
  }
  shot s;
  if (!grab(argv[2], &s)) return 2;
  if (std::strcmp(argv[1], "grab") == 0)
    return png_write_argb(argv[3], s.pixels.data(), s.width, s.height, s.width) == 0 ? 0 : 2;
  if (std::strcmp(argv[1], "game") == 0) return check_game(s, argv[3]);
  if (std::strcmp(argv[1], "slots") == 0) return check_slots(s, argv[3], argv[4]);
  return check_rewind(s, argv[3]);
}
