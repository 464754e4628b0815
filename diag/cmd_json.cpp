// Strict JSON reader for request lines and the growable reply text.
#include "diag/cmd_json.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Cursor shared by every parse step: s and n are the line's bytes and length, i is the next unread
// offset, and doc receives the recorded members and the first error.
struct json_cursor {
  const u8* s;
  u32 n;
  u32 i;
  cmd_json_doc* doc;
};

// Only the first failure is kept, with the cursor offset at that moment, so the zeros returned up
// the call chain never overwrite it; returning 0 lets callers write `return fail(...)`.
int fail(json_cursor* c, const char* message) {
  if (c->doc->error == nullptr) {
    c->doc->error = message;
    c->doc->error_at = c->i;
  }
  return 0;
}

// Only space, tab, CR and LF may sit between JSON tokens; any other byte stops the skip and is
// judged by the caller.
void skip_blanks(json_cursor* c) {
  while (c->i < c->n) {
    const u8 ch = c->s[c->i];
    if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n') break;
    ++c->i;
  }
}

// A continuation byte has top bits 10; for example 0xA9 & 0xC0 gives 0x80.
bool is_cont(u8 b) { return (b & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at s[i] (2 to 4), 0 when invalid.
u32 utf8_sequence(const u8* s, u32 n, u32 i) {
  const u8 b0 = s[i];
  u32 len = 0;
  u8 lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // Lead bytes 0xC0 and 0xC1 could only encode overlong two-byte forms, and 0xF5 and above exceed
  // U+10FFFF, so they fall to the invalid branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no UTF-16 surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // The whole sequence must lie before n before any later byte is read; for example E2 82 AC
  // passes with length 3.
  if (n - i < len) return 0;
  // Only the second byte gets the narrowed range: ED A0 80 fails because A0 is above 0x9F, and F0
  // 8F .. fails as an overlong form.
  if (s[i + 1] < lo || s[i + 1] > hi) return 0;
  for (u32 k = 2; k < len; ++k)
    if (!is_cont(s[i + k])) return 0;
  return len;
}

int hex_value(u8 ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Reads four hexadecimal digits at s[i]; -1 when they are not there.
i32 read_hex4(const u8* s, u32 n, u32 i) {
  if (n - i < 4) return -1;
  i32 v = 0;
  for (u32 k = 0; k < 4; ++k) {
    const int d = hex_value(s[i + k]);
    if (d < 0) return -1;
    // For example "00e9" gives ((0*16+0)*16+14)*16+9 = 233.
    v = v * 16 + d;
  }
  return v;
}

// A string starting at the opening quote; its inside is [*at, *at + *len).
int parse_string(json_cursor* c, u32* at, u32* len) {
  // The caller has already seen the quote at s[i]. Escapes are only checked here, not decoded, so
  // the reported span still holds its backslashes.
  ++c->i;  // opening quote
  *at = c->i;
  for (;;) {
    if (c->i >= c->n) return fail(c, "unterminated string");
    const u8 ch = c->s[c->i];
    if (ch == '"') {
      *len = c->i - *at;
      ++c->i;
      return 1;
    }
    // JSON requires raw bytes below 0x20 to be escaped inside strings.
    if (ch < 0x20) return fail(c, "control character in string");
    if (ch == '\\') {
      ++c->i;
      if (c->i >= c->n) return fail(c, "unterminated string");
      const u8 e = c->s[c->i];
      if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        ++c->i;
        continue;
      }
      if (e != 'u') return fail(c, "invalid escape in string");
      // The four digits follow the 'u' at i + 1; once they are accepted, i moves 5 bytes past
      // "uXXXX".
      const i32 cp = read_hex4(c->s, c->n, c->i + 1);
      if (cp < 0) return fail(c, "invalid \\u escape");
      if (cp == 0) return fail(c, "escaped NUL character not allowed");
      // A low surrogate is accepted only as the second half of a pair, which the high-surrogate
      // branch below consumes.
      if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(c, "unpaired surrogate escape");
      c->i += 5;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (c->n - c->i < 2 || c->s[c->i] != '\\' || c->s[c->i + 1] != 'u') return fail(c, "unpaired surrogate escape");
        const i32 low = read_hex4(c->s, c->n, c->i + 2);
        // read_hex4's -1 for bad digits also lies outside the low range, so one test rejects both
        // cases.
        if (low < 0xDC00 || low > 0xDFFF) return fail(c, "unpaired surrogate escape");
        c->i += 6;
      }
      continue;
    }
    // Bytes 0x80 and above must begin a complete, valid UTF-8 sequence, which the cursor passes
    // over in one step.
    if (ch >= 0x80) {
      const u32 len8 = utf8_sequence(c->s, c->n, c->i);
      if (len8 == 0) return fail(c, "invalid UTF-8 in string");
      c->i += len8;
      continue;
    }
    ++c->i;
  }
}

bool is_digit(u8 ch) { return ch >= '0' && ch <= '9'; }

// Follows the JSON number grammar: an optional minus, then 0 or a digit run, then an optional
// fraction and exponent, each needing at least one digit. Nothing is converted here.
int parse_number(json_cursor* c) {
  if (c->s[c->i] == '-') ++c->i;
  if (c->i >= c->n || !is_digit(c->s[c->i])) return fail(c, "invalid number");
  // A leading zero ends the integer part, so for "012" the number stops after "0" and the
  // container then fails on "1".
  if (c->s[c->i] == '0') {
    ++c->i;
  } else {
    while (c->i < c->n && is_digit(c->s[c->i])) ++c->i;
  }
  if (c->i < c->n && c->s[c->i] == '.') {
    ++c->i;
    if (c->i >= c->n || !is_digit(c->s[c->i])) return fail(c, "invalid number");
    while (c->i < c->n && is_digit(c->s[c->i])) ++c->i;
  }
  if (c->i < c->n && (c->s[c->i] == 'e' || c->s[c->i] == 'E')) {
    ++c->i;
    if (c->i < c->n && (c->s[c->i] == '+' || c->s[c->i] == '-')) ++c->i;
    if (c->i >= c->n || !is_digit(c->s[c->i])) return fail(c, "invalid number");
    while (c->i < c->n && is_digit(c->s[c->i])) ++c->i;
  }
  return 1;
}

// Called only after the word's first letter is seen. The whole word must match, so "tru" fails,
// while "trueX" leaves X for the caller to reject.
int parse_literal(json_cursor* c, const char* word) {
  const u32 len = static_cast<u32>(std::strlen(word));
  if (c->n - c->i < len || std::memcmp(c->s + c->i, word, len) != 0) return fail(c, "unexpected character");
  c->i += len;
  return 1;
}

int parse_value(json_cursor* c, u32 depth, u8* type, u32* at, u32* len);

// Parses the object or array at s[i]. Members are recorded only when top is set, so nested
// containers are checked and skipped. depth counts the container being opened.
int parse_container(json_cursor* c, u32 depth, bool top, bool object) {
  if (depth > CMD_JSON_MAX_DEPTH) return fail(c, "nesting too deep");
  const u8 close = object ? '}' : ']';
  ++c->i;  // opening bracket
  skip_blanks(c);
  // An empty "{}" or "[]" is accepted. A trailing comma, as in "[1,]", fails because the loop then
  // requires a value.
  if (c->i < c->n && c->s[c->i] == close) {
    ++c->i;
    return 1;
  }
  for (;;) {
    skip_blanks(c);
    // Array entries keep key offsets of 0.
    u32 key_at = 0, key_len = 0;
    if (object) {
      if (c->i >= c->n || c->s[c->i] != '"') return fail(c, "expected a quoted key");
      if (!parse_string(c, &key_at, &key_len)) return 0;
      skip_blanks(c);
      if (c->i >= c->n || c->s[c->i] != ':') return fail(c, "expected colon after key");
      ++c->i;
    }
    u8 type = 0;
    u32 at = 0, len = 0;
    if (!parse_value(c, depth, &type, &at, &len)) return 0;
    if (top) {
      cmd_json_doc* d = c->doc;
      // Each top-level member takes one slot, and the 65th fails the whole parse rather than being
      // dropped. Duplicate keys are all stored.
      if (d->count >= CMD_JSON_MAX_MEMBERS) return fail(c, "too many members");
      cmd_json_member* m = &d->members[d->count++];
      m->key_at = key_at;
      m->key_len = key_len;
      m->value_at = at;
      m->value_len = len;
      m->type = type;
    }
    skip_blanks(c);
    if (c->i >= c->n) return fail(c, object ? "expected comma or } in object" : "expected comma or ] in array");
    if (c->s[c->i] == ',') {
      ++c->i;
      continue;
    }
    if (c->s[c->i] == close) {
      ++c->i;
      return 1;
    }
    return fail(c, object ? "expected comma or } in object" : "expected comma or ] in array");
  }
}

// Picks the value's kind from its first byte. Non-string spans run from that byte to the cursor,
// so in {"a":[1,2]} the value of a spans "[1,2]".
int parse_value(json_cursor* c, u32 depth, u8* type, u32* at, u32* len) {
  skip_blanks(c);
  if (c->i >= c->n) return fail(c, "unexpected end of line");
  const u8 ch = c->s[c->i];
  const u32 start = c->i;
  int ok = 0;
  if (ch == '{') {
    *type = CMD_JSON_OBJECT;
    ok = parse_container(c, depth + 1, false, true);
  } else if (ch == '[') {
    *type = CMD_JSON_ARRAY;
    ok = parse_container(c, depth + 1, false, false);
  } else if (ch == '"') {
    *type = CMD_JSON_STRING;
    // Returns at once so that parse_string's quote-free span is not overwritten by the
    // start/length assignment below.
    return parse_string(c, at, len);
  } else if (ch == '-' || is_digit(ch)) {
    *type = CMD_JSON_NUMBER;
    ok = parse_number(c);
  } else if (ch == 't') {
    *type = CMD_JSON_TRUE;
    ok = parse_literal(c, "true");
  } else if (ch == 'f') {
    *type = CMD_JSON_FALSE;
    ok = parse_literal(c, "false");
  } else if (ch == 'n') {
    *type = CMD_JSON_NULL;
    ok = parse_literal(c, "null");
  } else {
    return fail(c, "unexpected character");
  }
  *at = start;
  *len = c->i - start;
  return ok;
}

// Appends the code point as UTF-8 when it fits in the room left; the bytes
// written (0 when it does not fit).
u32 put_utf8(char* out, u32 room, u32 cp) {
  u8 b[4];
  u32 n;
  if (cp < 0x80) {
    b[0] = static_cast<u8>(cp);
    n = 1;
  } else if (cp < 0x800) {
    // For example U+00E9: 0xE9 >> 6 = 3 gives C3, and 0x80 | 0x29 gives A9.
    b[0] = static_cast<u8>(0xC0 | (cp >> 6));
    b[1] = static_cast<u8>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    b[0] = static_cast<u8>(0xE0 | (cp >> 12));
    b[1] = static_cast<u8>(0x80 | ((cp >> 6) & 0x3F));
    b[2] = static_cast<u8>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    b[0] = static_cast<u8>(0xF0 | (cp >> 18));
    b[1] = static_cast<u8>(0x80 | ((cp >> 12) & 0x3F));
    b[2] = static_cast<u8>(0x80 | ((cp >> 6) & 0x3F));
    b[3] = static_cast<u8>(0x80 | (cp & 0x3F));
    n = 4;
  }
  // Nothing is written unless the whole encoding fits, so a cut never splits a character.
  if (n > room) return 0;
  std::memcpy(out, b, n);
  return n;
}

// Unescapes a string inside that the parser accepted into out (at most
// capacity - 1 bytes, whole characters only, NUL-terminated); its length.
// *whole (when given) tells whether all of it fitted.
u32 unescape(const u8* s, u32 len, char* out, u32 capacity, bool* whole = nullptr) {
  // s must be a span that parse_string accepted: escapes are complete and surrogates paired, so no
  // grammar checks are repeated here.
  u32 w = 0;
  u32 i = 0;
  // One byte is kept for the NUL; capacity 8 allows at most 7 text bytes. A capacity of 0 must not
  // reach this point.
  const u32 limit = capacity - 1;
  while (i < len) {
    const u8 ch = s[i];
    u32 cp = 0;
    u32 step = 1;
    if (ch == '\\') {
      const u8 e = s[i + 1];
      step = 2;
      switch (e) {
        case 'b': cp = '\b'; break;
        case 'f': cp = '\f'; break;
        case 'n': cp = '\n'; break;
        case 'r': cp = '\r'; break;
        case 't': cp = '\t'; break;
        case 'u': {
          cp = static_cast<u32>(read_hex4(s, len, i + 2));
          step = 6;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            const u32 low = static_cast<u32>(read_hex4(s, len, i + 8));
            // For example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is four
            // UTF-8 bytes.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            step = 12;
          }
          break;
        }
        default: cp = e; break;  // " \ /
      }
      const u32 put = put_utf8(out + w, limit - w, cp);
      // Stops at the first character that does not fit, leaving i below len so that *whole reports
      // a cut.
      if (put == 0) break;
      w += put;
    } else if (ch >= 0x80) {
      step = utf8_sequence(s, len, i);
      if (step == 0 || step > limit - w) break;
      std::memcpy(out + w, s + i, step);
      w += step;
    } else {
      if (w >= limit) break;
      out[w++] = static_cast<char>(ch);
    }
    i += step;
  }
  out[w] = '\0';
  if (whole != nullptr) *whole = i >= len;
  return w;
}

// With no backslash in the key the raw bytes are compared. Otherwise the key is decoded into 128
// bytes, so at most 127 decoded bytes take part in the comparison.
bool key_equals(const cmd_json_doc* doc, const cmd_json_member* m, const char* key, u32 key_len) {
  const u8* raw = reinterpret_cast<const u8*>(doc->text) + m->key_at;
  if (std::memchr(raw, '\\', m->key_len) == nullptr)
    return m->key_len == key_len && std::memcmp(raw, key, key_len) == 0;
  char decoded[128];
  const u32 n = unescape(raw, m->key_len, decoded, sizeof decoded);
  return n == key_len && std::memcmp(decoded, key, key_len) == 0;
}

}  // namespace

// Every call resets doc, and only the text pointer is stored, so member offsets index the caller's
// text. A failed parse leaves count at the members recorded so far.
int cmd_json_parse(cmd_json_doc* doc, const char* text, u32 length) {
  doc->text = text;
  doc->length = length;
  doc->count = 0;
  doc->error = nullptr;
  doc->error_at = 0;
  json_cursor c{reinterpret_cast<const u8*>(text), length, 0, doc};
  skip_blanks(&c);
  // The top level must be an object; "[1]" fails at the offset of '['.
  if (c.i >= c.n || c.s[c.i] != '{') return fail(&c, "request is not a JSON object");
  // The top object counts as depth 1, so nested containers count from 2.
  if (!parse_container(&c, 1, true, true)) return 0;
  skip_blanks(&c);
  // For example "{} x" fails at offset 3.
  if (c.i < c.n) return fail(&c, "unexpected text after the object");
  return 1;
}

// Linear scan in parse order, so the first of any duplicate keys wins.
const cmd_json_member* cmd_json_find(const cmd_json_doc* doc, const char* key) {
  const u32 key_len = static_cast<u32>(std::strlen(key));
  for (u32 k = 0; k < doc->count; ++k)
    if (key_equals(doc, &doc->members[k], key, key_len)) return &doc->members[k];
  return nullptr;
}

i32 cmd_json_find_int(const cmd_json_doc* doc, const char* key, i32 fallback) {
  const cmd_json_member* m = cmd_json_find(doc, key);
  if (m == nullptr || m->type != CMD_JSON_NUMBER) return fallback;
  const char* s = doc->text + m->value_at;
  u32 i = 0;
  const bool negative = s[0] == '-';
  if (negative) i = 1;
  // i32's largest magnitude has ten digits, so longer digit runs fall back before the i64 loop
  // could overflow.
  if (m->value_len - i > 10) return fallback;  // beyond any i32
  i64 v = 0;
  for (; i < m->value_len; ++i) {
    // A fraction or exponent, as in "1.0" or "1e3", gives the fallback even when the value is
    // whole.
    if (!is_digit(static_cast<u8>(s[i]))) return fallback;  // fraction or exponent
    v = v * 10 + (s[i] - '0');
  }
  if (negative) v = -v;
  // "-2147483648" is accepted; "2147483648" gives the fallback.
  if (v < -2147483647LL - 1 || v > 2147483647LL) return fallback;
  return static_cast<i32>(v);
}

char* cmd_json_find_string(const cmd_json_doc* doc, const char* key, char* out, u32 capacity) {
  const cmd_json_member* m = cmd_json_find(doc, key);
  // Capacity 0 is refused here because unescape always needs room for the NUL.
  if (m == nullptr || m->type != CMD_JSON_STRING || capacity == 0) return nullptr;
  unescape(reinterpret_cast<const u8*>(doc->text) + m->value_at, m->value_len, out, capacity);
  return out;
}

char* cmd_json_find_text(const cmd_json_doc* doc, const char* key, char* out, u32 capacity, u32* length, int* whole) {
  const cmd_json_member* m = cmd_json_find(doc, key);
  if (m == nullptr || m->type != CMD_JSON_STRING || capacity == 0) return nullptr;
  bool all = false;
  *length = unescape(reinterpret_cast<const u8*>(doc->text) + m->value_at, m->value_len, out, capacity, &all);
  *whole = all ? 1 : 0;
  return out;
}

// Entries are compared exactly, with no trimming: in "a, b" the second entry is " b", so token "b"
// does not match it.
int cmd_json_list_has(const char* list, const char* token) {
  if (list == nullptr) return 0;
  const size_t n = std::strlen(token);
  for (const char* p = list;;) {
    const char* comma = std::strchr(p, ',');
    const size_t len = comma != nullptr ? size_t(comma - p) : std::strlen(p);
    if (len == n && std::memcmp(p, token, n) == 0) return 1;
    if (comma == nullptr) return 0;
    p = comma + 1;
  }
}

// The sequence length comes from the lead byte's top bits and is copied whole or not at all.
// Stopping at a NUL keeps a sequence cut short at the end of text within the string.
u32 cmd_json_escape(char* out, u32 max_out, const char* text) {
  u32 w = 0;
  for (const u8* p = reinterpret_cast<const u8*>(text); *p != 0;) {
    const u8 ch = *p;
    if (ch < 0x20) {
      ++p;
      continue;
    }
    if (ch == '\\' || ch == '"') {
      // A backslash pair that cannot fit whole is not started.
      if (max_out - w < 2) break;
      out[w++] = '\\';
      out[w++] = static_cast<char>(ch);
      ++p;
      continue;
    }
    u32 n = 1;
    if (ch >= 0xF0) n = 4;
    else if (ch >= 0xE0) n = 3;
    else if (ch >= 0xC0) n = 2;
    u32 have = 1;
    while (have < n && p[have] != 0) ++have;  // never read past the end
    if (have > max_out - w) break;
    std::memcpy(out + w, p, have);
    w += have;
    p += have;
  }
  // w can reach max_out, so out needs max_out + 1 bytes.
  out[w] = '\0';
  return w;
}

int json_buf_init(json_buf* buf) {
  buf->length = 0;
  buf->text = static_cast<char*>(std::malloc(4096));
  buf->capacity = buf->text != nullptr ? 4096 : 0;
  if (buf->text != nullptr) buf->text[0] = '\0';
  return buf->text != nullptr;
}

void json_buf_free(json_buf* buf) {
  std::free(buf->text);
  buf->text = nullptr;
  buf->length = 0;
  buf->capacity = 0;
}

namespace {

// Grows the capacity by doubling until `need` bytes fit; 0 when it cannot.
int json_buf_reserve(json_buf* buf, u64 need) {
  if (need <= buf->capacity) return 1;
  // An empty buffer, as after json_buf_free, restarts from 4096; needing 5000 bytes from 4096
  // doubles once to 8192.
  u64 cap = buf->capacity != 0 ? buf->capacity : 4096;
  while (cap < need) cap *= 2;
  // The 2 GiB ceiling keeps the capacity representable in u32.
  if (cap > 0x80000000ULL) return 0;
  char* grown = static_cast<char*>(std::realloc(buf->text, cap));
  if (grown == nullptr) return 0;
  // realloc of a null pointer allocates fresh memory, which then needs its terminating NUL.
  if (buf->text == nullptr) grown[0] = '\0';
  buf->text = grown;
  buf->capacity = static_cast<u32>(cap);
  return 1;
}

}  // namespace

i32 json_buf_printf(json_buf* buf, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  // The first pass with no buffer only measures, and it consumes args; that is why the copy in
  // again is kept for the real write.
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  // The + 1 is for the NUL that vsnprintf writes after the text.
  if (n < 0 || !json_buf_reserve(buf, u64(buf->length) + u64(n) + 1)) {
    va_end(again);
    return -1;
  }
  std::vsnprintf(buf->text + buf->length, buf->capacity - buf->length, format, again);
  va_end(again);
  buf->length += static_cast<u32>(n);
  return n;
}

void json_buf_append_hex(json_buf* buf, const u8* bytes, u32 count) {
  static const char digits[] = "0123456789abcdef";
  // Reserves room for two digits per byte, two quotes and the NUL. If growth fails, nothing is
  // appended and the caller is not told.
  if (!json_buf_reserve(buf, u64(buf->length) + 2 * u64(count) + 5)) return;
  char* w = buf->text + buf->length;
  *w++ = '"';
  for (u32 k = 0; k < count; ++k) {
    *w++ = digits[bytes[k] >> 4];
    *w++ = digits[bytes[k] & 15];
  }
  *w++ = '"';
  *w = '\0';
  // For example count 3 adds 8 bytes (quote, six digits, quote); the NUL is not counted.
  buf->length += 2 * count + 2;
}
