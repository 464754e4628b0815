// Checks of the file names a debug client or an input script gives, and
// their confined open.
#include "diag/cmd_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "base/exe_dir.h"
#include "diag/cmd_json.h"
#include "diag/evidence.h"
#include "persist/sram.h"
#include "platform/os.h"

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Whether one of the parts between separators is exactly "..".
bool has_dot_dot_part(const char* path, u32 length) {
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
  if (has_dot_dot_part(path, length)) return "path must not contain a '..' part";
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

namespace {

// The longest name an input script's file directive holds.
constexpr u32 SCRIPT_PATH_LIMIT = 259;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The folder part of `path` ("." without one), in `out`.
void folder_of(const char* path, char (&out)[4096]) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::memcpy(out, ".", 2);
    return;
  }
  size_t n = slash == path ? 1 : size_t(slash - path);
  if (n >= sizeof out) n = sizeof out - 1;
  std::memcpy(out, path, n);
  out[n] = '\0';
}

bool is_folder(const char* path, const struct stat& folder) {
  struct stat st;
  return ::stat(path, &st) == 0 && same_file(st, folder);
}

// Whether the own file at `path` is the target: the same name in the same
// folder, or the same file under another name (a hard link, or the file a
// link of the player's points at).
bool is_own_file(const char* path, const struct stat& folder, const char* name, const struct stat* file) {
  if (path == nullptr || path[0] == '\0') return false;
  const char* slash = std::strrchr(path, '/');
  if (std::strcmp(slash != nullptr ? slash + 1 : path, name) == 0) {
    char dir[4096];
    folder_of(path, dir);
    if (is_folder(dir, folder)) return true;
  }
  struct stat st;
  return file != nullptr && ::stat(path, &st) == 0 && same_file(st, *file);
}

// The same for a file of the executable's directory.
bool is_own_beside_exe(const char* name_in_exe_dir, const struct stat& folder, const char* name,
                       const struct stat* file) {
  char path[1024];
  std::snprintf(path, sizeof path, "%s%s", exe_dir, name_in_exe_dir);
  return is_own_file(path, folder, name, file);
}

const char* refusal_of(safe_file_result r, cmd_path_base base) {
  switch (r) {
    case SAFE_FILE_OK: return nullptr;
    case SAFE_FILE_LINK: return "path goes through a symbolic link";
    case SAFE_FILE_OUTSIDE:
      return base == CMD_PATH_EXE_DIR ? "path leads out of the executable's folder"
                                      : "path leads out of the current folder";
    case SAFE_FILE_NOT_REGULAR: return "path names something other than a regular file";
    case SAFE_FILE_NOT_A_NAME: return "path names a folder, not a file";
    case SAFE_FILE_NO_FOLDER:
    case SAFE_FILE_FAILED: break;
  }
  return nullptr;
}

// A target that names the file but has no folder: every read or write of
// it fails as a file that cannot be opened does, with the command's own
// message and reply.
void unopened(safe_file_target* out, const char* path, const char* shown) {
  out->dir_fd = -1;
  out->confined = 1;
  const char* slash = std::strrchr(path, '/');
  std::snprintf(out->name, sizeof out->name, "%s", slash != nullptr ? slash + 1 : path);
  std::snprintf(out->shown, sizeof out->shown, "%s", shown);
}

}  // namespace

namespace {

// The ROM and the symbol file of this run, as the front end named them.
struct program_files_record {
  char rom[1024];
  char symbols[1024];
};
program_files_record program_files = {{0}, {0}};

// Fixed names beside the executable that no client or script writes, and
// those only their own writer may (re)write.
struct own_name {
  const char* name;
  cmd_path_use writer;  // CMD_PATH_READ: no writer at all
};
const own_name own_names[] = {
    // clang-format off
    {"settings.ini", CMD_PATH_READ},          {"debug.ini", CMD_PATH_READ},
    {"last_error.log", CMD_PATH_READ},        {"interp_fallbacks.log", CMD_PATH_READ},
    {"yield_log_native.log", CMD_PATH_READ},  {"ramdump_native.bin", CMD_PATH_READ},
    {"annotations_from_disasm.csv", CMD_PATH_READ},
    {"mem_write_log_native.log", CMD_PATH_WRITE_MEM_LOG},
    {"fm_trace_native.log", CMD_PATH_WRITE_FM_TRACE},
    {"tcp_save.bin", CMD_PATH_WRITE_STATE},
    // clang-format on
};

bool digits(const char* p, const char* end) {
  if (p == end) return false;
  for (; p < end; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

// "native_save_<digits>.bin", with or without ".thumb".
bool slot_file_name(const char* name) {
  static const char head[] = "native_save_";
  if (std::strncmp(name, head, sizeof head - 1) != 0) return false;
  const char* number = name + sizeof head - 1;
  const char* dot = std::strchr(number, '.');
  if (dot == nullptr || !digits(number, dot)) return false;
  return std::strcmp(dot, ".bin") == 0 || std::strcmp(dot, ".bin.thumb") == 0;
}

// The battery RAM file at `path` or a file set aside from it: the same
// name, or that name followed by a dot and anything, in the same folder.
bool battery_family(const char* path, const struct stat& folder, const char* name, const struct stat* file) {
  if (path == nullptr || path[0] == '\0') return false;
  if (is_own_file(path, folder, name, file)) return true;
  const char* slash = std::strrchr(path, '/');
  const char* base = slash != nullptr ? slash + 1 : path;
  const size_t n = std::strlen(base);
  if (std::strncmp(name, base, n) != 0 || name[n] != '.') return false;
  char dir[4096];
  folder_of(path, dir);
  return is_folder(dir, folder);
}

// The battery RAM file's path: the one in use, or, for a cartridge without
// battery RAM, the name a ROM's battery file has beside the executable.
void battery_path(char* out, size_t size) {
  if (sram_state.path[0] != '\0') {
    std::snprintf(out, size, "%s", sram_state.path);
    return;
  }
  out[0] = '\0';
  if (program_files.rom[0] == '\0') return;
  const char* slash = std::strrchr(program_files.rom, '/');
  const char* base = slash != nullptr ? slash + 1 : program_files.rom;
  const char* dot = std::strrchr(base, '.');
  const int stem = dot != nullptr && dot != base ? int(dot - base) : int(std::strlen(base));
  std::snprintf(out, size, "%s%.*s.srm", exe_dir, stem, base);
}

bool evidence_own(const struct stat& folder, const char* name, const struct stat* file) {
  char evidence_dir[1024];
  if (!evidence_folder(evidence_dir, sizeof evidence_dir)) return false;
  if (evidence_file_name(name) && is_folder(evidence_dir, folder)) return true;
  for (i32 kind = 0; kind < EVIDENCE_KINDS && file != nullptr; ++kind) {
    for (const char* suffix : {".toml", ".prev.toml"}) {
      char path[1200];
      std::snprintf(path, sizeof path, "%s%s%s", evidence_dir, evidence_stem(kind), suffix);
      struct stat st;
      if (::stat(path, &st) == 0 && same_file(st, *file)) return true;
    }
  }
  return false;
}

}  // namespace

void cmd_path_set_program_files(const char* rom_path, const char* symbol_path) {
  std::snprintf(program_files.rom, sizeof program_files.rom, "%s", rom_path != nullptr ? rom_path : "");
  std::snprintf(program_files.symbols, sizeof program_files.symbols, "%s", symbol_path != nullptr ? symbol_path : "");
}

int cmd_path_is_own_file(const safe_file_target* target, cmd_path_use use) {
  struct stat folder;
  if (target->dir_fd < 0 || ::fstat(target->dir_fd, &folder) != 0) return 1;  // cannot tell: refuse
  struct stat file_st;
  const struct stat* file =
      ::fstatat(target->dir_fd, target->name, &file_st, AT_SYMLINK_NOFOLLOW) == 0 ? &file_st : nullptr;
  const char* name = target->name;
  char exe[4096];
  if (os_exe_path(exe, sizeof exe) > 0 && is_own_file(exe, folder, name, file)) return 1;
  if (is_own_file(program_files.rom, folder, name, file) || is_own_file(program_files.symbols, folder, name, file))
    return 1;
  for (const own_name& own : own_names) {
    if (own.writer == use) continue;
    if (is_own_beside_exe(own.name, folder, name, file)) return 1;
    // The server's own logs, which it writes in the current directory.
    const bool server_log = own.writer == CMD_PATH_WRITE_MEM_LOG || own.writer == CMD_PATH_WRITE_FM_TRACE;
    if (server_log && is_own_file(own.name, folder, name, file)) return 1;
  }
  if (is_own_file("last_error.log", folder, name, file)) return 1;  // crash reports go to the current directory
  if (slot_file_name(name) && is_folder(exe_dir, folder)) return 1;
  char battery[1024];
  battery_path(battery, sizeof battery);
  if (battery_family(battery, folder, name, file)) return 1;
  return evidence_own(folder, name, file) ? 1 : 0;
}

namespace {

// Whether a part of the name, the name itself included, begins with a dot
// (a hidden file or a dot-folder such as .ssh); "." alone is the folder
// itself and passes.
bool has_dot_part(const char* path) {
  for (const char* p = path; *p != '\0';) {
    const size_t n = std::strcspn(p, "/\\");
    if (n > 1 && p[0] == '.') return true;
    p += n;
    if (*p != '\0') ++p;
  }
  return false;
}

bool starts_with(const u8* head, u64 length, const char* text, size_t text_length) {
  return length >= text_length && std::memcmp(head, text, text_length) == 0;
}

constexpr size_t HEAD_BYTES = 32;

// What the first bytes of an existing file say it is.
enum file_kind : u8 {
  KIND_UNKNOWN,
  KIND_PROGRAM,
  KIND_STATE,
  KIND_PNG,
  KIND_THUMB,
  KIND_WAV,
  KIND_DELIVERY,
  KIND_MEM_LOG,
  KIND_FM_TRACE
};

file_kind kind_of(const u8* head, u64 n) {
  static const char png[] = "\x89PNG\r\n\x1A\n";
  if (starts_with(head, n, "#!", 2) || starts_with(head, n,
                                                   "\x7F"
                                                   "ELF",
                                                   4))
    return KIND_PROGRAM;
  if (starts_with(head, n, "QXOWNS2", 8) || starts_with(head, n, "QXHOST2", 8)) return KIND_STATE;
  if (starts_with(head, n, png, sizeof png - 1)) return KIND_PNG;
  if (starts_with(head, n, "QTHUMB1", 8)) return KIND_THUMB;
  if (starts_with(head, n, "RIFF", 4) && n >= 12 && std::memcmp(head + 8, "WAVE", 4) == 0) return KIND_WAV;
  if (starts_with(head, n, "# audio delivery rings", 22)) return KIND_DELIVERY;
  if (starts_with(head, n, "# wall_frame ", 13)) return KIND_MEM_LOG;
  if (starts_with(head, n, "# frame master_cycle ", 21)) return KIND_FM_TRACE;
  return KIND_UNKNOWN;
}

// Why the existing file at the target may not be replaced by a write of
// `use`, or null (no file there, or one of the write's own kind). A program
// or a script (an execute permission, "#!", an ELF header) never is.
const char* kind_refusal(const safe_file_target* t, cmd_path_use use, u64 dump_size) {
  const int fd = ::openat(t->dir_fd, t->name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? nullptr : "path names a file that cannot be checked";
  struct stat st;
  u8 head[HEAD_BYTES];
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::pread(fd, head, sizeof head, 0);
  ::close(fd);
  if (n < 0) return "path names a file that cannot be checked";
  const file_kind kind = kind_of(head, u64(n));
  if (kind == KIND_PROGRAM || (st.st_mode & 0111) != 0) return "path names a program or a script";
  bool same = false;
  switch (use) {
    case CMD_PATH_WRITE_STATE: same = kind == KIND_STATE; break;
    case CMD_PATH_WRITE_PNG: same = kind == KIND_PNG; break;
    case CMD_PATH_WRITE_DUMP: same = kind == KIND_UNKNOWN && u64(st.st_size) == dump_size; break;
    case CMD_PATH_WRITE_DELIVERY: same = kind == KIND_DELIVERY; break;
    case CMD_PATH_WRITE_WAV: same = kind == KIND_WAV; break;
    case CMD_PATH_WRITE_MEM_LOG: same = kind == KIND_MEM_LOG; break;
    case CMD_PATH_WRITE_FM_TRACE: same = kind == KIND_FM_TRACE; break;
    case CMD_PATH_READ: same = true; break;
  }
  return same ? nullptr : "path names an existing file of another kind";
}

}  // namespace

const char* cmd_path_open_in(cmd_path_base base, const char* path, cmd_path_use use, u64 dump_size,
                             safe_file_target* out) {
  const bool write = use != CMD_PATH_READ;
  if (write && has_dot_part(path)) return "path must not name a dot file or lie in a dot-folder";
  char shown[SAFE_FILE_SHOWN_MAX + 1];
  const char* joined = base == CMD_PATH_EXE_DIR ? exe_dir_path(path) : nullptr;
  std::snprintf(shown, sizeof shown, "%s", joined != nullptr ? joined : path);
  const safe_file_result r = safe_file_beneath(out, base == CMD_PATH_EXE_DIR ? exe_dir : ".", path, shown);
  if (r == SAFE_FILE_NO_FOLDER || r == SAFE_FILE_FAILED) {
    unopened(out, path, shown);  // not a way out: the command fails as for any missing folder
    return nullptr;
  }
  const char* refusal = refusal_of(r, base);
  if (refusal != nullptr) return refusal;
  if (!write) return nullptr;
  if (cmd_path_is_own_file(out, use)) refusal = "path names one of the runner's own files";
  else refusal = kind_refusal(out, use, dump_size);
  if (refusal != nullptr) safe_file_close(out);
  return refusal;
}

const char* cmd_path_open(const char* path, cmd_path_use use, u64 dump_size, safe_file_target* out) {
  return cmd_path_open_in(CMD_PATH_EXE_DIR, path, use, dump_size, out);
}

int cmd_path_serve_script(const char* what, const char* path, cmd_path_use use, u64 dump_size,
                          int (*service)(const safe_file_target*)) {
  const u32 length = static_cast<u32>(std::strlen(path));
  const char* refusal = cmd_path_refusal(path, length, SCRIPT_PATH_LIMIT, CMD_PATH_EXE_DIR);
  safe_file_target target;
  if (refusal == nullptr) refusal = cmd_path_open(path, use, dump_size, &target);
  if (refusal != nullptr) {
    std::fprintf(stderr, "[input_script] %s refused (%s): %s\n", what, refusal, path);
    return 0;
  }
  const int result = service(&target);
  safe_file_close(&target);
  return result;
}
