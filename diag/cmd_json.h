// The debug server's JSON text: a strict, bounded reader for one request
// line (one JSON object) and the growable reply text `json_buf`.
//
// The reader checks the whole line against the JSON grammar (UTF-8 text,
// escapes, numbers, nesting) and records the top-level members in a fixed
// table; nested objects and arrays are checked and skipped. It never
// allocates and never reads outside the given length.
#pragma once
#include "base/types.h"

enum cmd_json_type : u8 {
  CMD_JSON_NULL = 0,
  CMD_JSON_FALSE,
  CMD_JSON_TRUE,
  CMD_JSON_NUMBER,
  CMD_JSON_STRING,
  CMD_JSON_OBJECT,
  CMD_JSON_ARRAY,
};

constexpr u32 CMD_JSON_MAX_MEMBERS = 64;  // top-level members of one request
constexpr u32 CMD_JSON_MAX_DEPTH = 16;    // nesting of objects and arrays

// One top-level member. Offsets index the parsed text; a string's span
// (key or value) excludes its quotes and still holds its escapes.
struct cmd_json_member {
  u32 key_at;
  u32 key_len;
  u32 value_at;
  u32 value_len;
  u8 type;
};

struct cmd_json_doc {
  const char* text;
  u32 length;
  u32 count;
  cmd_json_member members[CMD_JSON_MAX_MEMBERS];
  const char* error;  // fixed text, null after a successful parse
  u32 error_at;       // byte offset of the fault
};

// 1 when text[0, length) is exactly one JSON object (blanks around it
// allowed); 0 with doc->error and doc->error_at set otherwise.
int cmd_json_parse(cmd_json_doc* doc, const char* text, u32 length);

// The first top-level member named key (compared after unescaping), or null.
const cmd_json_member* cmd_json_find(const cmd_json_doc* doc, const char* key);

// The member's value when it is an integer (no fraction, no exponent) within
// the i32 range; the fallback when absent or anything else.
i32 cmd_json_find_int(const cmd_json_doc* doc, const char* key, i32 fallback);

// When the member is a string: its unescaped text, cut to capacity - 1
// bytes (never inside a UTF-8 sequence), NUL-terminated in out; returns out.
// Null (out untouched) when absent or not a string, or when capacity is 0.
char* cmd_json_find_string(const cmd_json_doc* doc, const char* key, char* out, u32 capacity);

// As cmd_json_find_string, and also: *length gets the bytes written, which
// counts the NUL bytes that \u0000 escapes put into the text, and *whole is
// 1 when the whole text fitted, 0 when it was cut.
char* cmd_json_find_text(const cmd_json_doc* doc, const char* key, char* out, u32 capacity, u32* length, int* whole);

// 1 when the comma-separated list (the text of a request's "include" member)
// holds token as a whole entry; 0 otherwise, and for a null list.
int cmd_json_list_has(const char* list, const char* token);

// Writes text as the inside of a JSON string: backslash and double quote
// escaped, characters below 0x20 dropped, at most max_out characters
// written and never an escape cut in half; out gets a terminating NUL
// (capacity must be at least max_out + 1). Returns the characters written.
u32 cmd_json_escape(char* out, u32 max_out, const char* text);

// Growable reply text. A fresh one has capacity 4,096 and holds "".
struct json_buf {
  char* text;
  u32 length;  // bytes used, without the terminating NUL
  u32 capacity;
};

// 1 when the first 4,096 bytes were allocated, else 0 (text null).
int json_buf_init(json_buf* buf);
void json_buf_free(json_buf* buf);
// Appends the formatted text, doubling the capacity until it fits; the
// number of characters appended, or -1 (nothing appended) when the format
// fails or memory runs out.
i32 json_buf_printf(json_buf* buf, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Appends the bytes as a quoted string of lower-case hexadecimal digits.
void json_buf_append_hex(json_buf* buf, const u8* bytes, u32 count);
