// The rewind ring: after every presented host frame the picture is shrunk to
// a 128x90 thumbnail; every interval-th frame a rollback blob of the whole
// machine is kept in a rewind store under a fresh snapshot id and recorded,
// with the thumbnail, in a ring of depth entries. The REWIND menu shows the
// entries and steps back with rewind_restore. The SAVE STATES / REWIND menu
// entry points the front end calls are declared at the end.
//
// Main thread only, between emulated frames.
#pragma once
#include "base/types.h"

struct SDL_Renderer;
struct SDL_Texture;

constexpr int REWIND_THUMB_W = 128;
constexpr int REWIND_THUMB_H = 90;
constexpr int REWIND_THUMB_PIXELS = REWIND_THUMB_W * REWIND_THUMB_H;
constexpr int REWIND_DEPTH_MIN = 4;
constexpr int REWIND_DEPTH_MAX = 240;
constexpr int REWIND_INTERVAL_MIN = 1;
constexpr int REWIND_INTERVAL_MAX = 60;
constexpr int REWIND_DIR_MAX = 511;

// One ring entry: the snapshot id its blob is stored under and the picture
// at that moment, 0xAARRGGBB with alpha 0xFF, row by row from the top.
struct rewind_ring_entry {
  u32 id;
  u32 thumbnail[REWIND_THUMB_PIXELS];
};
static_assert(sizeof(rewind_ring_entry) == 46084);

// What the ring needs of the menus: whether one is open (captures do
// nothing then) and closing it (after a restore and at shutdown). Either pointer may be null;
// without hooks no menu counts as open.
struct rewind_menu_hooks {
  int (*is_open)();
  void (*close)();
};
void rewind_set_menu_hooks(const rewind_menu_hooks* hooks);

// (Re)starts the ring. enabled = the settings' flag with the adapter's
// refusal folded in; VORNIC_REWIND, VORNIC_REWIND_DEPTH and
// VORNIC_REWIND_INTERVAL are applied on top, then depth and interval are
// clamped (and kept even when rewind stays off). exe_dir may be null.
void rewind_init(const char* exe_dir, int enabled, int depth, int interval);
// Once per presented frame with the ARGB picture (stride in pixels): makes
// the current thumbnail and, every interval-th call, a snapshot. Does
// nothing for a null picture, stride < width, an empty size or an open menu.
void rewind_capture(const u32* argb, int stride, int width, int height);
// Steps back to selection s (0 = the newest snapshot, up to filled - 1):
// loads its blob, drops every newer snapshot and makes it the newest entry.
// 1 on success; 0 when there is no ring, s is out of range, the blob is
// missing or the load refused it (ring, store and menu then unchanged). On
// success the menu is closed through the close hook.
int rewind_restore(int selection);
// The ring entry of selection s, or null when s is outside 0 to filled - 1.
const rewind_ring_entry* rewind_entry(int selection);
// 1 while the ring is on and holds at least two snapshots (the REWIND
// menu's condition to open).
int rewind_can_open();
// Plain readers for the menus' hook tables: valid snapshots (0 while off),
// frames per snapshot, the thumbnail of a selection (null out of range), the
// slot files' directory and the current thumbnail.
int rewind_filled();
int rewind_interval();
const u32* rewind_entry_thumbnail(int selection);
const char* rewind_directory();
const u32* rewind_current_thumbnail();
// Frees the store and the ring (printing how many snapshots were held) and
// closes an open menu; rewind is off afterwards.
void rewind_shutdown();
// Drops every snapshot (after a state load the ring's past no longer applies).
void rewind_reset();
// The menus (slots_overlay_open, rewind_overlay_open, rewind_overlay_run).
#include "persist/overlay.h"
