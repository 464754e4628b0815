// Checks of the file names a debug client gives.
#include "diag/cmd_path.h"

#include <cstdio>
#include <cstring>

#include "diag/cmd_json.h"
#include "host/dumps.h"

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Whether one of the parts between separators is exactly "..".
bool has_parent_part(const char* path, u32 length) {
  u32 part_start = 0;
  for (u32 k = 0; k <= length; ++k) {
    if (k < length && !is_separator(path[k])) continue;
    if (k - part_start == 2 && path[part_start] == '.' && path[part_start + 1] == '.') return true;
    part_start = k + 1;
  }
  return false;
}

}  // namespace

const char* cmd_path_refusal(const char* path, u32 length, u32 limit, cmd_path_base base) {
  if (length == 0) return "path is empty";
  if (length > limit) return "path too long";
  for (u32 k = 0; k < length; ++k) {
    const u8 c = static_cast<u8>(path[k]);
    if (c < 0x20 || c == 0x7F) return "path contains a control character";
  }
  if (is_separator(path[0])) return "path must be relative";
  if (length >= 2 && is_letter(path[0]) && path[1] == ':') return "path must not start with a drive letter";
  if (has_parent_part(path, length)) return "path must not contain a '..' part";
  if (base == CMD_PATH_EXE_DIR) {
    // The joiner reports a name that does not fit by cutting it (or by
    // giving nothing): either way the joined text is not the whole name.
    const size_t dir_length = std::strlen(exe_dir);
    const char* joined = exe_dir_path(path);
    if (joined == nullptr || std::strlen(joined) != dir_length + length)
      return "path too long once joined to the executable's directory";
  }
  return nullptr;
}

const char* cmd_path_read(const cmd_json_doc* doc, const char* fallback, u32 limit, cmd_path_base base, char* out) {
  u32 length = 0;
  int whole = 1;
  if (cmd_json_find_text(doc, "path", out, limit + 1, &length, &whole) == nullptr) {
    std::snprintf(out, limit + 1, "%s", fallback);
    length = static_cast<u32>(std::strlen(out));
  }
  if (!whole) return "path too long";
  return cmd_path_refusal(out, length, limit, base);
}
