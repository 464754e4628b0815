// The program: start-up (executable directory, options, settings, ROM load
// and identity check, SDL window and renderer, sound, machine and core,
// battery RAM, debug.ini, optional logs), the host frame loop that runs one
// console frame per pass, and the shutdown with its reports and exit code.
#pragma once
#include "base/types.h"
#include "platform/os.h"
#include "game/adapter.h"

// The whole program; returns the process exit code: 0 success, 1 a start-up
// failure, 2 an option error or a failed runtime measurement, or an input
// script's EXIT code.
int app_main(int argc, char** argv);

// SIGHUP handled as SIGTERM is (the loop ends and shuts down, battery RAM
// and evidence written); SIGPIPE and SIGXFSZ ignored, so that a write to a
// closed reader or past the file-size limit fails and is reported instead
// of killing the program. app_main installs them first.
void app_install_signal_handlers();

// The directory part of an executable path, with its trailing separator (cut
// after the last '/' or '\'); "./" when the path has no separator.
void app_dir_of(const char* path, char* out, u32 size);

// Reads the ROM file whole into a malloc'd buffer. Returns 0 with *data and
// *size set, or 1 after printing the failure (nothing is left allocated).
int app_load_rom(const char* path, u8** data, u32* size);
// The same, reading into `into` when the file fits its `capacity` bytes (then
// *data is `into`, which the caller does not free), else into a malloc'd
// buffer as above. With `identity`, also the file's identity when it was the
// same before and after the read, else all zero.
int app_load_rom_into(const char* path, u8* into, u32 capacity, u8** data, u32* size, file_identity* identity);

// The ROM identity check against the adapter's size and CRC-32 (each skipped
// when 0). Returns 0 when the image may run, or 1 after printing the
// mismatch.
int app_check_rom_identity(const game_spec_record* spec, const u8* data, u32 size);

// Path of the symbol file beside the ROM: the ROM path's directory part
// followed by "annotations_from_disasm.csv". Returns 1, or 0 with `out`
// empty when the path does not fit in `size` bytes (never a cut path).
int app_symbol_path(const char* rom_path, char* out, u32 size);
