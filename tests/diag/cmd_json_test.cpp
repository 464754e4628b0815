// The debug server's strict JSON request reader and the reply text buffer.
#include "diag/cmd_json.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The document points into the text: literals outlive it, built strings are
// only checked for the parse result.
int parse(cmd_json_doc* doc, const char* text) {
  return cmd_json_parse(doc, text, static_cast<u32>(std::strlen(text)));
}
int parse(cmd_json_doc* doc, const std::string& text) {
  return cmd_json_parse(doc, text.c_str(), static_cast<u32>(text.size()));
}

TEST(CmdJson, AcceptsAndRejectsByTheGrammar) {
  struct row {
    const char* text;
    int ok;
  };
  const row rows[] = {
      // clang-format off
      {R"({"id":1,"cmd":"ping"})", 1},
      {"  {\"a\" : [1, -0.5e+3, true, false, null, {\"b\":[]}], \"c\":{}}\r", 1},
      {R"({})", 1},
      {R"({"s":"\u00e9\ud83d\ude00\n\/"})", 1},
      {"{\"s\":\"\xC3\xA9\"}", 1},  // raw UTF-8
      {R"({"id":1,"cmd":"ping")", 0},  // unterminated object
      {R"({"id":1,"cmd":"ping"}x)", 0},
      {R"({"id":1,"cmd":"ping"}{})", 0},
      {R"([1,2])", 0},
      {R"(42)", 0},
      {"", 0},
      {R"({"a":01})", 0},
      {R"({"a":1.})", 0},
      {R"({"a":+1})", 0},
      {R"({"a":.5})", 0},
      {R"({"a":1e})", 0},
      {R"({"a":12ab})", 0},
      {R"({"a":tru})", 0},
      {R"({"a":"x\q"})", 0},
      {R"({"a":"\u12G4"})", 0},
      {R"({"a":"\u0000"})", 0},       // would cut the C string
      {R"({"a":"\ud83d"})", 0},       // lone high surrogate
      {R"({"a":"\ude00"})", 0},       // lone low surrogate
      {"{\"a\":\"x\ty\"}", 0},       // raw control character
      {"{\"a\":\"\xC3\"}", 0},        // cut UTF-8 sequence
      {"{\"a\":\"\xC0\xAF\"}", 0},    // overlong form
      {"{\"a\":\"\xED\xA0\x80\"}", 0},  // encoded surrogate
      {R"({"a":1,})", 0},
      {R"({,"a":1})", 0},
      {R"({"a" 1})", 0},
      {R"({a:1})", 0},
      {R"({'a':1})", 0},
      {R"({"a":[1,]})", 0},
      {R"({"a":"unterminated)", 0},
      // clang-format on
  };
  for (const row& r : rows) {
    cmd_json_doc doc;
    EXPECT_EQ(parse(&doc, r.text), r.ok) << r.text;
    if (!r.ok) {
      EXPECT_NE(doc.error, nullptr) << r.text;
    }
  }
}

TEST(CmdJson, NeverReadsPastTheGivenLength) {
  // The object is complete only with the byte after the length.
  const char text[] = R"({"cmd":"ping"})";
  cmd_json_doc doc;
  EXPECT_EQ(cmd_json_parse(&doc, text, sizeof text - 2), 0);
  EXPECT_EQ(cmd_json_parse(&doc, text, sizeof text - 1), 1);
}

TEST(CmdJson, NestingAndMemberCountAreBounded) {
  auto nested = [](int levels) { return "{\"a\":" + std::string(levels, '[') + std::string(levels, ']') + "}"; };
  cmd_json_doc doc;
  EXPECT_EQ(parse(&doc, nested(CMD_JSON_MAX_DEPTH - 1)), 1);
  EXPECT_EQ(parse(&doc, nested(CMD_JSON_MAX_DEPTH)), 0);
  EXPECT_STREQ(doc.error, "nesting too deep");
  // A deep line of brackets is refused without deep recursion.
  EXPECT_EQ(parse(&doc, "{\"a\":" + std::string(8000, '[')), 0);

  auto members = [](u32 n) {
    std::string s = "{";
    for (u32 k = 0; k < n; ++k) s += (k ? ",\"k" : "\"k") + std::to_string(k) + "\":1";
    return s + "}";
  };
  EXPECT_EQ(parse(&doc, members(CMD_JSON_MAX_MEMBERS)), 1);
  EXPECT_EQ(doc.count, CMD_JSON_MAX_MEMBERS);
  EXPECT_EQ(parse(&doc, members(CMD_JSON_MAX_MEMBERS + 1)), 0);
  EXPECT_STREQ(doc.error, "too many members");
}

TEST(CmdJson, IntegersReadOnlyFromIntegerNumbers) {
  cmd_json_doc doc;
  ASSERT_EQ(parse(&doc, R"({"a":-12,"b":"7","c":1.5,"d":2147483647,"e":-2147483648,"f":2147483648,)"
                        R"("g":99999999999,"h":true,"i":1e3,"a":5,"nested":{"z":3}})"),
            1);
  EXPECT_EQ(cmd_json_find_int(&doc, "a", 0), -12);  // the first occurrence counts
  EXPECT_EQ(cmd_json_find_int(&doc, "b", 9), 9);
  EXPECT_EQ(cmd_json_find_int(&doc, "c", 9), 9);
  EXPECT_EQ(cmd_json_find_int(&doc, "d", 0), 2147483647);
  EXPECT_EQ(cmd_json_find_int(&doc, "e", 0), -2147483647 - 1);
  EXPECT_EQ(cmd_json_find_int(&doc, "f", 9), 9);
  EXPECT_EQ(cmd_json_find_int(&doc, "g", 9), 9);
  EXPECT_EQ(cmd_json_find_int(&doc, "h", 9), 9);
  EXPECT_EQ(cmd_json_find_int(&doc, "i", 9), 9);
  EXPECT_EQ(cmd_json_find_int(&doc, "z", 9), 9);  // only top-level members
  EXPECT_EQ(cmd_json_find_int(&doc, "missing", -4), -4);
}

TEST(CmdJson, StringsAreUnescapedAndCutOnWholeCharacters) {
  cmd_json_doc doc;
  ASSERT_EQ(parse(&doc, R"({"p":"C:\\dir\\a \"b\".bin","u":"\u00e9\ud83d\ude00","n":5,"c\u006dd":"ping"})"), 1);
  char out[64];
  ASSERT_NE(cmd_json_find_string(&doc, "p", out, sizeof out), nullptr);
  EXPECT_STREQ(out, "C:\\dir\\a \"b\".bin");
  ASSERT_NE(cmd_json_find_string(&doc, "u", out, sizeof out), nullptr);
  EXPECT_STREQ(out, "\xC3\xA9\xF0\x9F\x98\x80");
  // Room for the 2-byte character and 3 bytes: the 4-byte one is left out whole.
  ASSERT_NE(cmd_json_find_string(&doc, "u", out, 6), nullptr);
  EXPECT_STREQ(out, "\xC3\xA9");
  ASSERT_NE(cmd_json_find_string(&doc, "p", out, 4), nullptr);
  EXPECT_STREQ(out, "C:\\");
  EXPECT_EQ(cmd_json_find_string(&doc, "n", out, sizeof out), nullptr);  // not a string
  EXPECT_EQ(cmd_json_find_string(&doc, "x", out, sizeof out), nullptr);
  ASSERT_NE(cmd_json_find_string(&doc, "cmd", out, sizeof out), nullptr);  // key compared unescaped
  EXPECT_STREQ(out, "ping");
}

TEST(CmdJson, EscapeForReplies) {
  char out[32];
  EXPECT_EQ(cmd_json_escape(out, 31, "a\\b\"c\x01\nd"), 8u);
  EXPECT_STREQ(out, "a\\\\b\\\"cd");
  // The limit never cuts an escape or a UTF-8 sequence in half.
  EXPECT_EQ(cmd_json_escape(out, 2, "a\""), 1u);
  EXPECT_STREQ(out, "a");
  EXPECT_EQ(cmd_json_escape(out, 3, "ab\xC3\xA9"), 2u);
  EXPECT_STREQ(out, "ab");
}

TEST(CmdJson, BufferGrowsByDoublingAndAppendsHex) {
  json_buf buf;
  ASSERT_EQ(json_buf_init(&buf), 1);
  EXPECT_EQ(buf.capacity, 4096u);
  EXPECT_STREQ(buf.text, "");
  const std::string big(5000, 'x');
  EXPECT_EQ(json_buf_printf(&buf, "{%s", big.c_str()), 5001);
  EXPECT_EQ(buf.capacity, 8192u);
  const u8 bytes[] = {0x00, 0xAB, 0x5F};
  json_buf_append_hex(&buf, bytes, 3);
  EXPECT_EQ(json_buf_printf(&buf, "}"), 1);
  EXPECT_EQ(buf.length, 5001u + 8u + 1u);
  EXPECT_EQ(std::string(buf.text + 5001), "\"00ab5f\"}");
  EXPECT_EQ(std::strlen(buf.text), buf.length);
  json_buf_free(&buf);
  EXPECT_EQ(buf.text, nullptr);
}

}  // namespace
