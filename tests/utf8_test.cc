#include "utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace uidlist {
namespace {

TEST(Utf8, AcceptsWellFormedTextOfEveryLength) {
  for (const std::string& text : std::vector<std::string>{
           "", "plain ASCII that is longer than one eight-byte word",
           std::string("NUL \0 is a character", 21), "\u00E9\u0301",
           "\u0800\uD7FF\uE000\uFFFD\uFFFF", "\U00010000\U0010FFFF",
           "12345678\u00E9abcdefg"}) {
    EXPECT_TRUE(is_valid_utf8(text)) << text;
  }
}

TEST(Utf8, RejectsIllFormedSequencesAnywhere) {
  const std::string cases[] = {
      "\x80",              // stray continuation byte
      "\xC0\x80",          // overlong NUL
      "\xC1\xBF",          // overlong two-byte form
      "\xE0\x9F\xBF",      // overlong three-byte form
      "\xF0\x8F\xBF\xBF",  // overlong four-byte form
      "\xED\xA0\x80",      // encoded surrogate U+D800
      "\xED\xBF\xBF",      // encoded surrogate U+DFFF
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\x80\x80\x80",  // lead byte past the range
      "\xFF",
      "\xC3",              // cut off at the end
      "\xE2\x82",          // cut off at the end
      "\xE2\x82x",         // cut off by another character
      "\xFE\xFF\x00\x63",  // a UTF-16 byte-order mark
  };
  for (const std::string& bad : cases) {
    for (const std::string& text :
         {bad, "long ASCII before it, past the fast path " + bad,
          bad + " and after it", "abcdefg" + bad + "hijklmnop"}) {
      EXPECT_FALSE(is_valid_utf8(text)) << testing::PrintToString(text);
    }
  }
}

TEST(Utf8, DecodesOneCharacterAndItsLength) {
  char32_t code_point = 0;
  EXPECT_EQ(decode_utf8("\u00E9x", code_point), 2u);
  EXPECT_EQ(code_point, 0xE9u);
  EXPECT_EQ(decode_utf8("\U0010FFFF", code_point), 4u);
  EXPECT_EQ(code_point, 0x10FFFFu);
  EXPECT_EQ(decode_utf8("\xED\xA0\x80", code_point), 0u);
  EXPECT_EQ(decode_utf8("", code_point), 0u);
}

}  // namespace
}  // namespace uidlist
