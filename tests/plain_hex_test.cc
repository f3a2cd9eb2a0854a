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

}  // namespace
}  // namespace uidlist
