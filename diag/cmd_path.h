// The file names a debug client or an input script may give. The server
// listens on 127.0.0.1 only, but anything that can reach that port (a web
// page among them) must not be able to write or read files outside the
// folder a command writes in: the executable's (states, screenshots, an
// input script's files) or the current directory (the server's logs and
// dumps, its WAV capture). A name is accepted only when it is relative, has
// no ".." part, no control character and no drive letter, and fits the
// command's buffer (after joining to the executable's directory where it
// goes there). Then it is opened confined to that folder: no symbolic link
// on any part of it, only a regular file (or none yet). A write
// never reaches one of the runner's own files, a name that starts with a
// dot or lies in a dot-folder, or an existing file of another kind than the
// one it writes (a state replaces only a state, a PNG only a PNG, a dump
// only a dump of its size), and never a program or a script.
#pragma once
#include "base/types.h"
#include "platform/safe_file.h"

struct cmd_json_doc;

// The folder a name is taken in.
enum cmd_path_base : u8 {
  CMD_PATH_CURRENT_DIR = 0,  // the current directory, the name as given
  CMD_PATH_EXE_DIR,          // the executable's directory, the name joined to it
};

// What the file is opened for: reading, or writing a file of one kind.
enum cmd_path_use : u8 {
  CMD_PATH_READ = 0,
  CMD_PATH_WRITE_STATE,     // a save state or host save ("QXOWNS2", "QXHOST2")
  CMD_PATH_WRITE_PNG,       // a screenshot
  CMD_PATH_WRITE_DUMP,      // raw memory: replaces only a file of the dump's size
  CMD_PATH_WRITE_DELIVERY,  // the audio delivery dump (text)
  CMD_PATH_WRITE_WAV,       // a WAV capture
  CMD_PATH_WRITE_MEM_LOG,   // the memory-write log, at its own fixed name
  CMD_PATH_WRITE_FM_TRACE,  // the FM trace, at its own fixed name
};

// Why a client's file name of `length` bytes (NUL bytes from escapes
// included) is refused, as a fixed text; null when it is accepted. `limit`
// is the longest name the command takes, in bytes.
const char* cmd_path_refusal(const char* path, u32 length, u32 limit, cmd_path_base base);

// The request's "path" string, unescaped into out (capacity limit + 1), or
// `fallback` when the request has no "path" string; then checked as above.
// Null when accepted (out holds the name), else the refusal text.
const char* cmd_path_read(const cmd_json_doc* doc, const char* fallback, u32 limit, cmd_path_base base, char* out);

// Opens the file an accepted name gives, beneath the folder of `base`
// (messages show it joined to the executable's directory, or as given in
// the current directory). `dump_size` is the size of the file a
// CMD_PATH_WRITE_DUMP writes (unused otherwise). Null when opened (the
// caller closes the target with safe_file_close), else the refusal text. A
// folder on the way that does not exist is no refusal: the target then has
// no folder, and the command fails as it does for a file it cannot open.
const char* cmd_path_open_in(cmd_path_base base, const char* path, cmd_path_use use, u64 dump_size,
                             safe_file_target* out);
// cmd_path_open_in beneath the executable's directory.
const char* cmd_path_open(const char* path, cmd_path_use use, u64 dump_size, safe_file_target* out);

// The runner's files outside its fixed names, which only the front end
// knows: the ROM it runs and the symbol file beside it (null: none).
void cmd_path_set_program_files(const char* rom_path, const char* symbol_path);

// Whether a write of `use` may not touch the target because it is one of
// the runner's own files: the executable, the ROM and the symbol file;
// settings.ini, debug.ini, interp_fallbacks.log, last_error.log; the slot
// files native_save_N.bin and their thumbnails; the battery RAM file and
// every name that begins with its name and a dot (files set aside from
// it); the evidence files with their ".prev" and parked siblings; the
// fixed-name logs and dumps (yield_log_native.log, ramdump_native.bin, and
// mem_write_log_native.log, fm_trace_native.log and tcp_save.bin for any
// writer but their own; the server writes the first two in the current
// directory too). By name in their folder, or as the same file under
// another name.
int cmd_path_is_own_file(const safe_file_target* target, cmd_path_use use);

// Carries out an input script's request for `path` with the confined open:
// the service's result, or 0 after a "[input_script] <what> refused" line.
int cmd_path_serve_script(const char* what, const char* path, cmd_path_use use, u64 dump_size,
                          int (*service)(const safe_file_target*));
