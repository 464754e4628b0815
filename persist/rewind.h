// The rewind ring and the SAVE STATES / REWIND menus as the front end calls
// them. This build keeps no snapshots: the ring records nothing and neither
// menu opens.
#pragma once
#include "core/types.h"

struct SDL_Renderer;
struct SDL_Texture;

void rewind_init(const char* exe_dir, int enabled, int depth, int interval);
void rewind_capture(const u32* argb, u32 stride, u32 width, u32 height);
void rewind_shutdown();
// Drops every snapshot (after a state load the ring's past no longer applies).
void rewind_reset();
// The menus (slots_overlay_open, rewind_overlay_open, rewind_overlay_run).
#include "persist/overlay.h"
