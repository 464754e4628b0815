/*
 * Keeps the executable's directory in a fixed buffer and joins names onto it in a single shared
 * buffer, so each join's result is overwritten by the next join. exe_dir_set_from_path must run
 * first for joins to use the real directory; until then they start from "./".
 */
#include "base/exe_dir.h"

#include <cstdio>
#include <cstring>

char exe_dir[512] = "./";
char shared_path_buffer[512];

i32 exe_dir_set_from_path(const char* module_path) {
  if (!module_path) module_path = "";
  size_t cut = 0;  // one past the last separator, 0 = none
  for (size_t i = 0; module_path[i] != '\0'; ++i)
    if (module_path[i] == '/' || module_path[i] == '\\') cut = i + 1;
  // cut counts the directory with its separator, so 511 is the most that leaves exe_dir[cut] free
  // for the terminator.
  if (cut > PATH_TEXT_MAX) {
    std::fprintf(stderr, "[path] executable's directory is longer than 511 bytes, using ./ instead: %.*s\n", int(cut),
                 module_path);
    // Copying 3 bytes brings the terminator along.
    std::memcpy(exe_dir, "./", 3);
    return 0;
  }
  if (cut == 0) {
    std::memcpy(exe_dir, "./", 3);
    return 1;
  }
  std::memcpy(exe_dir, module_path, cut);
  exe_dir[cut] = '\0';
  return 1;
}

const char* exe_dir_path(const char* name) {
  if (name == nullptr) name = "";
  const size_t head = std::strlen(exe_dir);
  const size_t tail = std::strlen(name);
  // A join of exactly 511 fits: the tail + 1 bytes copied below put the terminator at index 511.
  if (head + tail > PATH_TEXT_MAX) {
    shared_path_buffer[0] = '\0';
    return nullptr;
  }
  std::memcpy(shared_path_buffer, exe_dir, head);
  std::memcpy(shared_path_buffer + head, name, tail + 1);
  return shared_path_buffer;
}

void path_report_too_long(const char* tag, const char* head, const char* tail) {
  std::fprintf(stderr, "%s path longer than 511 bytes, refused: %s%s\n", tag, head != nullptr ? head : "",
               tail != nullptr ? tail : "");
}

bool path_is_absolute(const char* path) {
  if (path[0] == '/' || path[0] == '\\') return true;
  const char c = path[0];
  // path[1] is read only after a letter, so a one-letter path stops at its terminator; path itself
  // must not be null.
  return ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && path[1] == ':';
}
