// Reading an evidence file: its header comments and its list, as the writer
// makes them and as a person may edit them.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "diag/evidence_internal.h"
#include "platform/safe_file.h"

using namespace evidence_detail;

namespace {

bool starts_with(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

const char* skip_blanks(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

// Takes the trimmed rest of a comment line into a fixed field.
void take_rest(const char* p, char* out, size_t size) {
  char buf[1024];
  copy_text(buf, sizeof buf, p);
  copy_text(out, size, evidence_trim(buf));
}

// A decimal counter of a comment line, saturating at `limit`.
u64 read_counter(const char* p, u64 limit) {
  p = skip_blanks(p);
  if (*p == '-') return 0;
  errno = 0;
  const unsigned long long v = std::strtoull(p, nullptr, 10);
  if (errno == ERANGE || v > limit) return limit;
  return static_cast<u64>(v);
}

void read_comment(const char* p, evidence_header* h) {
  p = skip_blanks(p + 1);
  if (starts_with(p, "game:")) {
    p = skip_blanks(p + 5);
    size_t n = 0;
    while (p[n] != '\0' && p[n] != ' ' && p[n] != '\t' && p[n] != '\r' && p[n] != '\n' && n < sizeof h->game - 1) ++n;
    std::memcpy(h->game, p, n);
    h->game[n] = '\0';
    // "id (display name)": the name is what stands between the parentheses.
    const char* open = std::strchr(p + n, '(');
    const char* close = open != nullptr ? std::strrchr(open, ')') : nullptr;
    if (close != nullptr) {
      size_t len = static_cast<size_t>(close - open - 1);
      if (len > sizeof h->display_name - 1) len = sizeof h->display_name - 1;
      std::memcpy(h->display_name, open + 1, len);
      h->display_name[len] = '\0';
    }
  } else if (starts_with(p, "build_id:")) {
    take_rest(p + 9, h->build_id, sizeof h->build_id);
  } else if (starts_with(p, "build_info:")) {
    take_rest(p + 11, h->build_info, sizeof h->build_info);
  } else if (starts_with(p, "first_updated:")) {
    take_rest(p + 14, h->first_updated, sizeof h->first_updated);
  } else if (starts_with(p, "sessions:")) {
    h->sessions = static_cast<u32>(read_counter(p + 9, 0xFFFFFFFFull));
  } else if (starts_with(p, "frames:")) {
    h->frames = read_counter(p + 7, ~0ull);
  } else if (starts_with(p, "session_frames:")) {
    h->session_frames = read_counter(p + 15, ~0ull);
  }
}

bool is_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Reads one list number (hexadecimal after 0x, else decimal) at p. A number
// that does not fit 32 bits reads as the highest address. Returns the end,
// or null when p holds no number that ends at a separator.
const char* read_entry_number(const char* p, u32* address) {
  const bool hex = p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
  const char* q = hex ? p + 2 : p;
  unsigned long long value = 0;
  bool big = false;
  const char* start = q;
  for (;; ++q) {
    const char c = *q;
    u32 digit;
    if (c >= '0' && c <= '9') digit = static_cast<u32>(c - '0');
    else if (hex && c >= 'a' && c <= 'f') digit = static_cast<u32>(c - 'a' + 10);
    else if (hex && c >= 'A' && c <= 'F') digit = static_cast<u32>(c - 'A' + 10);
    else if (c == '_' && q != start) continue;
    else break;
    value = value * (hex ? 16 : 10) + digit;
    if (value > 0xFFFFFFFFull) {
      big = true;
      value = 0;
    }
  }
  if (q == start) return nullptr;
  const char end = *q;
  if (end != '\0' && end != ' ' && end != '\t' && end != ',' && end != ']' && end != '#') return nullptr;
  *address = big ? ADDRESS_MASK : static_cast<u32>(value) & ADDRESS_MASK;
  return q;
}

// A line outside a list: a table header "[name]", or "key = value", where a
// value starting with '[' opens a list. Returns false for anything else.
bool read_outside_line(char* t, evidence_set* set, bool* in_list) {
  if (t[0] == '[') {
    char* close = std::strchr(t, ']');
    if (close == nullptr || close == t + 1) return false;
    for (char* c = t + 1; c < close; ++c)
      if (!is_key_char(*c) && *c != '.') return false;
    const char* rest = skip_blanks(close + 1);
    return rest[0] == '\0' || rest[0] == '#';
  }
  char* k = t;
  while (is_key_char(*k)) ++k;
  if (k == t) return false;
  char* eq = const_cast<char*>(skip_blanks(k));
  if (*eq != '=') return false;
  char* value = const_cast<char*>(skip_blanks(eq + 1));
  if (*value == '\0') return false;
  if (*value == '[') {
    *in_list = true;
    return read_list_text(value + 1, set, in_list);
  }
  return true;
}

}  // namespace

void evidence_detail::forget_header(evidence_header* h) { std::memset(h, 0, sizeof *h); }

bool evidence_detail::read_list_text(char* p, evidence_set* set, bool* in_list) {
  bool pending = false;
  u32 pending_address = 0;
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == ',') ++p;
    if (*p == '\0') break;
    if (*p == '#') {
      if (pending) {
        evidence_add(set, pending_address, evidence_trim(p + 1));
        pending = false;
      }
      break;
    }
    if (*p == ']') {
      *in_list = false;
      const char* rest = skip_blanks(p + 1);
      if (pending) {
        const char* note = rest[0] == '#' ? rest + 1 : nullptr;
        char buf[1024];
        copy_text(buf, sizeof buf, note != nullptr ? note : "");
        evidence_add(set, pending_address, note != nullptr ? evidence_trim(buf) : nullptr);
        pending = false;
      }
      return rest[0] == '\0' || rest[0] == '#';
    }
    u32 address;
    const char* end = read_entry_number(p, &address);
    if (end == nullptr) {
      if (pending) evidence_add(set, pending_address, nullptr);
      return false;
    }
    if (pending) evidence_add(set, pending_address, nullptr);
    pending = true;
    pending_address = address;
    p = const_cast<char*>(end);
  }
  if (pending) evidence_add(set, pending_address, nullptr);
  return true;
}

void evidence_read_file(const char* path, evidence_set* set, evidence_header* header) {
  evidence_clear(set);
  forget_header(header);
  u64 size = 0;
  std::FILE* f = safe_file_open_regular(path, "r", &size);
  if (f == nullptr) {
    if (errno != ENOENT && file_exists(path)) header->unreadable = 1;
    return;
  }
  header->loaded = 1;
  if (size > EVIDENCE_READ_MAX) {
    header->too_large = 1;
    std::fclose(f);
    return;
  }
  char* line = nullptr;
  size_t line_capacity = 0;
  bool in_list = false;
  u32 number = 0;
  u64 taken = 0;
  ssize_t got;
  while ((got = ::getline(&line, &line_capacity, f)) >= 0) {
    taken += static_cast<u64>(got);
    if (taken > EVIDENCE_READ_MAX) {
      // It grew while read: what is left is not taken.
      header->too_large = 1;
      break;
    }
    ++number;
    char* t = evidence_trim(line);
    bool understood = true;
    if (t[0] == '\0') {
      // blank
    } else if (t[0] == '#') {
      read_comment(t, header);
    } else if (in_list) {
      understood = read_list_text(t, set, &in_list);
    } else {
      understood = read_outside_line(t, set, &in_list);
    }
    if (!understood && header->malformed_line == 0) header->malformed_line = number;
  }
  if (std::ferror(f)) header->unreadable = 1;
  // A list that never closes may have lost its end.
  if (in_list && header->malformed_line == 0) header->malformed_line = number + 1;
  std::free(line);
  std::fclose(f);
}
