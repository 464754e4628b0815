// Small services of the front end that write or check what it holds: names
// joined to the executable's directory, CRC-32 and FNV-1a-64 helpers, a
// self-contained PNG writer (stored deflate blocks, no compression library),
// raw dumps of work RAM and VRAM, screenshots and hashes of the framebuffer,
// and the per-frame line of the --framelog file.
#pragma once

#include <cstddef>
#include <cstdio>

#include "core/types.h"
#include "platform/safe_file.h"

// ---- Executable directory ---------------------------------------------------

// The executable's directory with its trailing separator ("./" when unknown),
// and the buffer every join writes into.
constexpr size_t PATH_TEXT_MAX = 511;  // longest path text a 512-byte buffer holds
extern char exe_dir[512];
extern char shared_path_buffer[512];

// Sets `exe_dir` from the program's own path: the path up to and including
// its last '/' or '\' (whichever comes later), "./" when it has neither.
// A directory longer than 511 characters is never cut: it prints one
// "[path]" line, `exe_dir` becomes "./" and the result is 0 (else 1).
i32 exe_dir_set_from_path(const char* module_path);
// Resolves the running executable's path and sets `exe_dir` from it ("./"
// when the path cannot be read or its directory does not fit). Returns 1
// when the directory was set from the path, else 0.
i32 exe_dir_resolve();

// `exe_dir` followed by `name` (null counts as empty), in
// `shared_path_buffer`; valid until the next join. A join longer than 511
// characters is refused, never cut: the result is null and the buffer is
// left empty. The caller reports the refusal (see path_report_too_long).
const char* exe_dir_path(const char* name);

// The one line of a refused path: "<tag> path longer than 511 bytes,
// refused: <head><tail>\n" (tail may be null).
void path_report_too_long(const char* tag, const char* head, const char* tail);

// ---- Checksums --------------------------------------------------------------

constexpr u64 FNV1A64_OFFSET_BASIS = 0xCBF29CE484222325ull;
constexpr u64 FNV1A64_PRIME = 0x100000001B3ull;

// The standard CRC-32 (reflected polynomial 0xEDB88320, initial value and
// final value inverted), computed bit by bit.
u32 crc32_buf(const void* data, size_t length);
// One FNV-1a-64 step per byte of `value`, least significant byte first.
u64 fnv1a64_mix_u64(u64 hash, u64 value);
// FNV-1a-64 steps over a byte buffer, starting from `hash`.
u64 fnv1a64_buf(u64 hash, const void* data, size_t length);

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
i32 ramdump_write(const char* path);    // the 64 KiB of work RAM
i32 vramdump_write(const char* path);   // the 64 KiB of VRAM and the table bases
i32 screenshot_write(const char* path); // PNG of the raw framebuffer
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
