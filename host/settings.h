// settings.ini: the player's lasting choices, read once at start-up into
// `settings` and never written back. A missing file leaves the defaults.
#pragma once

#include "base/types.h"
#include "host/input.h"

struct custom_renderer;  // host/video.h

struct settings_record {
  i32 window_scale;      // window size multiplier (clamped when the window is made)
  i32 fullscreen;        // 0 windowed, 1 desktop fullscreen, 2 exclusive
  i32 linear_filter;     // non-zero: linear texture scaling
  i32 widescreen;        // non-zero: widescreen margins requested
  i32 widescreen_cells;  // cells of 8 pixels per side, used when above 0
  i32 ws_enabled;        // the adapter's custom renderer mode is on
  i32 ws_aspect;         // aspect index 0..3 for the custom renderer
  i32 volume;            // output volume in percent
  i32 skip_launcher;     // read and stored, without effect
  i32 rewind_enabled;
  i32 rewind_depth;
  i32 rewind_interval;
  input_player_config players[INPUT_PLAYERS];
};

// The adapter's default widescreen mode, copied in by settings_defaults.
struct widescreen_default_mode {
  i32 enabled;
  i32 aspect;
};

extern settings_record settings;
extern widescreen_default_mode video_default;

// The values of `fullscreen` (0 is windowed).
constexpr i32 SETTINGS_FULLSCREEN_DESKTOP = 1;
constexpr i32 SETTINGS_FULLSCREEN_EXCLUSIVE = 2;
// The highest keyboard scancode a key binding takes (0 leaves it unbound).
constexpr i32 SETTINGS_SCANCODE_MAX = 511;
// settings.ini is read up to this many bytes; the rest is left, with a line.
constexpr u64 SETTINGS_FILE_LIMIT = 1u << 20;

// Every field but `players` to its default.
void settings_defaults();
// 0 when the file cannot be opened (nothing changes; a name that is there
// but no regular file, such as a pipe, is said in one line), 1 after
// reading it. A value that is not a number written whole keeps the key's
// value, with one line naming the key. A number outside the key's bounds
// (window_scale 1..8, fullscreen 0..2, volume 0..100, deadzone 0..100,
// rewind depth 4..240 and interval 1..60) is brought to the nearer bound,
// with one line naming the key, the value given and the value used; one
// outside a range of the program's own (widescreen cells, device, key and
// pad bindings) keeps the key's value, with its line.
int settings_load(const char* path);
// Removes leading blanks and tabs and trailing blanks, tabs, CR and LF in
// place; returns the new start.
char* settings_trim(char* text);
// A C decimal integer: optional sign, digits, the rest ignored; no digits
// give 0 and values beyond i32 saturate.
i32 settings_parse_int(const char* text);

// The adapter's video_default text ("off", "adaptive", "fit", "16:9",
// "21:9", "32:9"; null = off) into `video_default`; 0 for anything else,
// which leaves it unchanged.
int widescreen_parse_default(const char* text);
// "adaptive" 0, "fit" 0, "16:9" 1, "21:9" 2, "32:9" 3; -1 otherwise.
int widescreen_aspect_index(const char* name);
// The mode the settings choose for a custom renderer: the aspect's name
// ("fit" for an index outside 0..3) when ws_enabled, else "off".
const char* widescreen_settings_mode();
// Hands that mode to a custom renderer's set_mode; nothing with null.
void widescreen_apply_settings(const custom_renderer* ops);
