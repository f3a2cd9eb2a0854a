#include "plain_hex.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "list_reader.h"

namespace uidlist {
namespace {

// Random 32-byte texts, mostly digits, with every kind of other byte mixed
// in: the vectorised decoder, the scalar one and the group by group decoder
// must agree on every one.
TEST(PlainHex, FastPathsAgreeWithTheGroupDecoder) {
  const std::string digits = "0123456789abcdefABCDEF";
  const std::string others = std::string("+- /:@G`gxX\x7F\x80\xC3\xFF\0", 16);
  std::mt19937 random(99);
  for (int round = 0; round < 200000; ++round) {
    std::string text(32, '0');
    const int strangers = round % 3 == 0 ? 0 : random() % 3;
    for (char& c : text) c = digits[random() % digits.size()];
    for (int i = 0; i < strangers; ++i) {
      text[random() % 32] = others[random() % others.size()];
    }
    const auto fast = decode_plain_digits(text.data());
    ASSERT_EQ(fast, decode_plain_digits_scalar(text.data())) << text;
    const auto full = decode_uid(text);
    if (fast) {
      ASSERT_TRUE(full) << text;
      ASSERT_EQ(*fast, *full) << text;
    } else if (full) {
      // Only a "+" group may pass the full decoder and not the fast path.
      ASSERT_NE(text.find('+'), std::string::npos) << text;
    }
  }
}

TEST(PlainHex, EncoderAgreesWithTheScalarOneAndDecodesBack) {
  std::mt19937_64 random(5);
  for (int round = 0; round < 100000; ++round) {
    // Nibbles 9 and A border the switch from digits to letters.
    const Uid128 value = round < 4
                             ? Uid128{~0ull * (round & 1), 0x9A9A9A9AA9A9A9A9}
                             : Uid128{random(), random()};
    char fast[32], plain[32];
    encode_uid_upper(value, fast);
    encode_uid_upper_scalar(value, plain);
    ASSERT_EQ(std::string(fast, 32), std::string(plain, 32));
    ASSERT_EQ(decode_plain_digits(fast), value);
  }
  char text[32];
  encode_uid_upper({0x0123456789ABCDEF, 0xFEDCBA9876543210}, text);
  EXPECT_EQ(std::string(text, 32), "0123456789ABCDEFFEDCBA9876543210");
}

}  // namespace
}  // namespace uidlist
