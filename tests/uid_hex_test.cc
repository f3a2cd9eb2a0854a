#include "uid_hex.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "list_fixtures.h"
#include "list_passes_kernel.h"

namespace uidlist {
namespace {

using namespace fixtures;
using K = ParseIntErrorKind;

TEST(DecodeHex16, ReadsSixteenGroupsOfTwoDigitsOrPlusAndOneDigit) {
  const auto bytes = decode_hex16("00112233445566778899aaBBccDDeeFF");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(uid_from_bytes(*bytes), kA);

  const auto plus = decode_hex16("+A+0+f00000000000000000000000000");
  ASSERT_TRUE(plus);
  EXPECT_EQ((*plus)[0], 0x0A);
  EXPECT_EQ((*plus)[1], 0x00);
  EXPECT_EQ((*plus)[2], 0x0F);

  // Only the first 32 bytes are looked at.
  EXPECT_TRUE(decode_hex16("00000000000000000000000000000000zz"));
}

TEST(DecodeHex16, RejectsEveryOtherGroupAsInvalidDigit) {
  const std::string zeros(30, '0');
  for (const std::string group :
       {"-1", "1-", "A+", "++", " 1", "1 ", "0G", "g0", "0x"}) {
    EXPECT_EQ(decode_hex16(group + zeros), std::unexpected(K::InvalidDigit))
        << group;
    EXPECT_EQ(decode_hex16(zeros + group), std::unexpected(K::InvalidDigit))
        << group;
  }
  // A group that cuts a two-byte character in half.
  EXPECT_EQ(decode_hex16("0\u00E9" + std::string(29, '0')),
            std::unexpected(K::InvalidDigit));
}

// The decoders of the reading loop that this processor runs: this build's
// own and each kernel's, by name, each to agree with the portable one.
template <typename Check>
void for_each_fast_decoder(const Check& check) {
  check("this unit's", [](const std::string& text) {
    return decode_plain_digits(text.data());
  });
  for (const FirstPassKernel* kernel : runnable_first_pass_kernels()) {
    check(kernel->kind, [kernel](const std::string& text) {
      return kernel->decode_plain_digits(text.data());
    });
  }
}

// Random 32-byte texts, mostly digits, with every kind of other byte mixed
// in: the vectorised decoder, the portable one and the group by group
// decoder must agree on every one.
TEST(DecodePlainDigits, FastPathsAgreeWithTheGroupDecoder) {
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
    for_each_fast_decoder([&](std::string_view name, const auto& decoder) {
      ASSERT_EQ(decoder(text), decode_plain_digits_portable(text.data()))
          << name << " " << text;
    });
    const auto bytes = decode_hex16(text);
    if (fast) {
      ASSERT_TRUE(bytes) << text;
      ASSERT_EQ(*fast, uid_from_bytes(*bytes)) << text;
      ASSERT_EQ(decode_uid(text), *fast) << text;
    } else if (bytes) {
      // Only a "+" group may pass the group decoder and not the fast path.
      ASSERT_NE(text.find('+'), std::string::npos) << text;
      ASSERT_EQ(decode_uid(text), uid_from_bytes(*bytes)) << text;
    }
  }
}

// Every byte value in every place of a text of digits: the vectorised
// decoder tells digits by ranges of wrapped differences, whose edges no
// random sample is sure to hit.
TEST(DecodePlainDigits, FastPathAgreesWithThePortableOneOnEveryByteAnywhere) {
  for (std::size_t place = 0; place < kUidTextLength; ++place) {
    for (int byte = 0; byte < 256; ++byte) {
      std::string text = "0123456789abcdefABCDEF0123456789";
      text[place] = static_cast<char>(byte);
      for_each_fast_decoder([&](std::string_view name, const auto& decoder) {
        ASSERT_EQ(decoder(text), decode_plain_digits_portable(text.data()))
            << name << " " << place << " " << byte;
      });
    }
  }
}

TEST(EncodeUidUpper, AgreesWithThePortableOneAndDecodesBack) {
  std::mt19937_64 random(5);
  for (int round = 0; round < 100000; ++round) {
    // Nibbles 9 and A border the switch from digits to letters.
    const Uid128 value = round < 4
                             ? Uid128{~0ull * (round & 1), 0x9A9A9A9AA9A9A9A9}
                             : Uid128{random(), random()};
    char fast[32], portable[32];
    encode_uid_upper(value, fast);
    encode_uid_upper_portable(value, portable);
    ASSERT_EQ(std::string(fast, 32), std::string(portable, 32));
    ASSERT_EQ(decode_plain_digits(fast), value);
  }
  EXPECT_EQ(uid_text(kA), kUidA);
  EXPECT_EQ(uid_text({0x0123456789ABCDEF, 0xFEDCBA9876543210}),
            "0123456789ABCDEFFEDCBA9876543210");
}

TEST(EncodeHexUpper, TwoUpperCaseDigitsPerByte) {
  const std::uint8_t bytes[] = {0x00, 0x0A, 0x7F, 0x80, 0xFF};
  EXPECT_EQ(encode_hex_upper(bytes), "000A7F80FF");
  EXPECT_EQ(encode_hex_upper({}), "");
}

}  // namespace
}  // namespace uidlist
