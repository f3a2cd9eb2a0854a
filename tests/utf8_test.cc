#include "utf8.h"

#include <gtest/gtest.h>

#include <random>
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

// A plain check, one sequence at a time, after the table of well-formed
// byte sequences in the Unicode standard: the reference for the fast path.
bool reference_is_valid(std::string_view text) {
  const auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char b = byte(i);
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;
    if (b <= 0x7F) {
      length = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    if (length > 1 && (byte(i + 1) < low || byte(i + 1) > high)) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

// Long ASCII runs, which the fast path takes eight bytes at a time, broken
// by characters of every length and by ill-formed sequences, at every
// alignment.
TEST(Utf8, FastPathAgreesWithThePlainCheckOnRandomText) {
  const std::string pieces[] = {
      "\u00E9",           "\u0800",   "\uFFFD",   "\U0001F600",
      "\U0010FFFF",       "\x80",     "\xC0\x80", "\xED\xA0\x80",
      "\xF4\x90\x80\x80", "\xE2\x82", "\xFF",     std::string(1, '\0')};
  std::mt19937 random(8);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int parts = static_cast<int>(random() % 5);
    for (int part = 0; part < parts; ++part) {
      text.append(random() % 40, 'a' + static_cast<char>(random() % 26));
      if (random() % 3 != 0) text += pieces[random() % std::size(pieces)];
    }
    ASSERT_EQ(is_valid_utf8(text), reference_is_valid(text))
        << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace uidlist
