// Small services of the front end that write or check what it holds: the
// executable's directory taken from the platform, a self-contained PNG
// writer (stored deflate blocks, no compression library), raw dumps of work
// RAM and VRAM, screenshots and hashes of the framebuffer, and the per-frame
// line of the --framelog file.
#pragma once

#include <cstddef>
#include <cstdio>

#include "base/types.h"
#include "platform/safe_file.h"

// ---- Executable directory ---------------------------------------------------

// Resolves the running executable's path and sets `exe_dir` from it ("./"
// when the path cannot be read or its directory does not fit). Returns 1
// when the directory was set from the path, else 0.
i32 exe_dir_resolve();

// ---- Framebuffer ------------------------------------------------------------

// FNV-1a-64 from the offset basis over `height` rows `stride` pixels apart,
// each contributing its first `width` pixels as 4 bytes in memory order
// (blue, green, red, alpha). No rows give the basis.
u64 framebuffer_hash(const u32* pixels, i32 width, i32 height, i32 stride);
// The hash of `video_framebuffer`'s output picture (the "[FBHASH]" and
// "[MODEHASH]" value).
u64 video_framebuffer_hash();

// ---- PNG --------------------------------------------------------------------

// Writes an 8-bit RGB PNG of ARGB pixels (alpha dropped), rows `stride`
// pixels apart. Returns 0 when written, -1 on failure (bad size, open,
// allocation or write failure).
// The file is replaced only by a complete picture: a failed write keeps the
// earlier file of that name. A link the player made at the name is written
// through to its file.
i32 png_write_argb(const char* path, const u32* pixels, i32 width, i32 height, i32 stride);
i32 png_write_argb_target(const safe_file_target* target, const u32* pixels, i32 width, i32 height, i32 stride);
// One PNG chunk: big-endian length, the 4 type bytes, the data, then the
// big-endian CRC-32 of type and data.
void png_write_chunk(FILE* stream, const char* type, const u8* data, u32 length);

// ---- Dumps ------------------------------------------------------------------

// A path that begins with '/' or '\', or with an ASCII letter and ':', is
// used as it is; any other (the empty one too) is joined to `exe_dir`.
// Each writes its "[RAMDUMP]", "[VRAMDUMP]" or "[SCREENSHOT]" line and
// returns 1 on success, 0 on failure; a path (joined or given) longer than
// 511 characters is refused before anything is opened. Each file is written
// through a fresh temporary that replaces it only once complete: a failed
// write keeps the earlier file of that name.
i32 ramdump_write(const char* path);     // the 64 KiB of work RAM
i32 vramdump_write(const char* path);    // the 64 KiB of VRAM and the table bases
i32 screenshot_write(const char* path);  // PNG of the raw framebuffer
// The same for a target already resolved (a debug client's or an input
// script's name, confined to the executable's directory).
i32 ramdump_write_target(const safe_file_target* target);
i32 vramdump_write_target(const safe_file_target* target);
i32 screenshot_write_target(const safe_file_target* target);

// ---- Frame log --------------------------------------------------------------

// The --framelog file, or null.
extern FILE* framelog_file;

// Opens the frame log for writing as text (replacing one already open).
// Returns 1 when open; 0 leaves no frame log.
i32 framelog_open(const char* path);
// Closes the frame log when open.
void framelog_close();
// Writes frame `frame`'s line (frames 0..9999 only) to the frame log and
// flushes it; `framelog_write_to` does the same on a given stream (null:
// nothing).
void framelog_write(u32 frame);
void framelog_write_to(FILE* stream, u32 frame);
