/*
 * Checks quoted_display_form against a table of paths and their expected quoted text, from plain
 * names to control characters, invisible code points and malformed bytes.
 */
#include "display_form.h"

#include <gtest/gtest.h>

#include <string>

namespace uidlist {
namespace {

TEST(DisplayForm, QuotesAndEscapes) {
  struct Case {
    std::string path;
    std::string shown;
  };
  // The explicit length 4 keeps the NUL in the string. In the malformed cases \xC3 lacks a
  // continuation byte, so it is escaped alone and "(" stays; the encoded surrogate gives three
  // escapes.
  const Case cases[] = {
      {"list.txt", R"("list.txt")"},
      {"", R"("")"},
      {R"(C:\data\list.txt)", R"("C:\\data\\list.txt")"},
      {"say \"hi\" it's", R"("say \"hi\" it's")"},
      {std::string("\t\n\r\0", 4), R"("\t\n\r\0")"},
      {"\a\x1B\x7F", R"("\u{7}\u{1b}\u{7f}")"},
      {"caf\u00E9", "\"caf\u00E9\""},
      {"cafe\u0301", R"("cafe\u{301}")"},
      {"a b\u00A0c\u2028d\u200Be", R"("a b\u{a0}c\u{2028}d\u{200b}e")"},
      {"\uE000\U0010FFFD", R"("\u{e000}\u{10fffd}")"},  // private use
      {"\u0378", R"("\u{378}")"},                       // unassigned
      {"\u65E5\u672C\U0001F600", "\"\u65E5\u672C\U0001F600\""},
      // Bytes outside well-formed UTF-8, one escape each.
      {"a\xFF\xC3(\xE2\x82", R"("a\xFF\xC3(\xE2\x82")"},
      {"\xED\xA0\x80", R"("\xED\xA0\x80")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted_display_form(c.path), c.shown);
  }
}

}  // namespace
}  // namespace uidlist
