// The file names a debug client or an input script may give. The server
// listens on 127.0.0.1 only, but anything that can reach that port (a web
// page among them) must not be able to write or read files outside the
// executable's folder: a name is accepted only when it is relative, has no
// ".." part, no control character and no drive letter, and fits the
// command's buffer (after joining to the executable's directory). Then it
// is opened confined to that folder: no symbolic link on any part of it,
// only a regular file (or none yet), never the current directory, and never
// one of the runner's own files as the target of a write.
#pragma once
#include "base/types.h"
#include "platform/safe_file.h"

struct cmd_json_doc;

// How a name's length is checked.
enum cmd_path_base : u8 {
  CMD_PATH_CURRENT_DIR = 0,  // as given (a name that is only reported, never opened)
  CMD_PATH_EXE_DIR,          // joined to the executable's directory
};

// What the file is opened for.
enum cmd_path_use : u8 {
  CMD_PATH_READ = 0,
  CMD_PATH_WRITE,  // also refuses the runner's own files
};

// Why a client's file name of `length` bytes (NUL bytes from escapes
// included) is refused, as a fixed text; null when it is accepted. `limit`
// is the longest name the command takes, in bytes.
const char* cmd_path_refusal(const char* path, u32 length, u32 limit, cmd_path_base base);

// The request's "path" string, unescaped into out (capacity limit + 1), or
// `fallback` when the request has no "path" string; then checked as above.
// Null when accepted (out holds the name), else the refusal text.
const char* cmd_path_read(const cmd_json_doc* doc, const char* fallback, u32 limit, cmd_path_base base, char* out);

// Opens the file an accepted name gives, beneath the executable's directory
// (messages show it joined to that directory). Null when opened (the caller
// closes the target with safe_file_close), else the refusal text. A folder
// on the way that does not exist is no refusal: the target then has no
// folder, and the command fails as it does for a file it cannot open.
const char* cmd_path_open(const char* path, cmd_path_use use, safe_file_target* out);

// Whether the target is one of the runner's own files: the executable,
// settings.ini, debug.ini, the battery RAM file, the evidence files or
// last_error.log (by name in their folder, or as the same file under
// another name).
int cmd_path_is_own_file(const safe_file_target* target);

// Carries out an input script's request for `path` with the confined open:
// the service's result, or 0 after a "[input_script] <what> refused" line.
int cmd_path_serve_script(const char* what, const char* path, cmd_path_use use,
                          int (*service)(const safe_file_target*));
