// The file names a debug client may give. The server listens on 127.0.0.1
// only, but anything that can reach that port (a web page among them) must
// not be able to write or read files outside the folders the commands use:
// a client's name is accepted only when it is relative, has no ".." part, no
// control character and no drive letter, and fits the command's buffer
// (after joining, for the commands whose files live beside the executable).
#pragma once
#include "core/types.h"

struct cmd_json_doc;

// Where a command opens the file it names.
enum cmd_path_base : u8 {
  CMD_PATH_CURRENT_DIR = 0,  // as given, relative to the current directory
  CMD_PATH_EXE_DIR,          // joined to the executable's directory
};

// Why a client's file name of `length` bytes (NUL bytes from escapes
// included) is refused, as a fixed text; null when it is accepted. `limit`
// is the longest name the command takes, in bytes.
const char* cmd_path_refusal(const char* path, u32 length, u32 limit, cmd_path_base base);

// The request's "path" string, unescaped into out (capacity limit + 1), or
// `fallback` when the request has no "path" string; then checked as above.
// Null when accepted (out holds the name), else the refusal text.
const char* cmd_path_read(const cmd_json_doc* doc, const char* fallback, u32 limit, cmd_path_base base, char* out);
