// The executable's directory, to which the program's own files and the
// relative paths of save states, screenshots and dumps are joined, and the
// rule that tells a path to take as given from one to join.
#pragma once

#include <cstddef>

#include "base/types.h"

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

// `exe_dir` followed by `name` (null counts as empty), in
// `shared_path_buffer`; valid until the next join. A join longer than 511
// characters is refused, never cut: the result is null and the buffer is
// left empty. The caller reports the refusal (see path_report_too_long).
const char* exe_dir_path(const char* name);

// The one line of a refused path: "<tag> path longer than 511 bytes,
// refused: <head><tail>\n" (tail may be null).
void path_report_too_long(const char* tag, const char* head, const char* tail);

// Whether a path is used as it is rather than joined to `exe_dir`: it begins
// with '/' or '\', or with an ASCII letter and ':'.
bool path_is_absolute(const char* path);
