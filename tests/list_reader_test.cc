#include "list_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace uidlist {
namespace {

using K = ParseIntErrorKind;

std::vector<std::string> all_lines(std::string_view text) {
  LineSplitter lines = split_lines(text);
  std::vector<std::string> result;
  while (auto line = lines.next()) result.emplace_back(*line);
  return result;
}

TEST(LineSplitter, CutsAtLineFeedsAndDropsOneCarriageReturnBeforeThem) {
  using V = std::vector<std::string>;
  EXPECT_EQ(all_lines(""), V{});
  EXPECT_EQ(all_lines("\n"), V{""});
  EXPECT_EQ(all_lines("a\nb\n"), (V{"a", "b"}));
  EXPECT_EQ(all_lines("a\nb"), (V{"a", "b"}));
  EXPECT_EQ(all_lines("a\r\n\r\nb\r"), (V{"a", "", "b\r"}));
  EXPECT_EQ(all_lines("a\r\r\nb"), (V{"a\r", "b"}));
  EXPECT_EQ(all_lines("a\rb\rc"), V{"a\rb\rc"});
}

TEST(TrimSpace, RemovesEveryUnicodeWhiteSpaceAtBothEndsOnly) {
  EXPECT_EQ(trim_space(" \t\n\v\f\r x y \t"), "x y");
  EXPECT_EQ(trim_space("\u0085\u00A0\u1680\u2000\u200A\u2028\u2029x"), "x");
  EXPECT_EQ(trim_space("x\u202F\u205F\u3000"), "x");
  EXPECT_EQ(trim_space("\u3000"), "");
  // Not white space: ZERO WIDTH SPACE, U+200B, and a lone U+2030 next door.
  EXPECT_EQ(trim_space("\u200Bx\u2030"), "\u200Bx\u2030");
  EXPECT_EQ(trim_space("\u00E9"), "\u00E9");
}

struct DecimalCase {
  std::string text;
  std::expected<std::uint32_t, K> expected;
};

TEST(ParseU32Decimal, ReadsDigitsWithOptionalPlusAndNamesTheFirstFault) {
  const DecimalCase cases[] = {
      {"0", 0u},
      {"+0", 0u},
      {"007", 7u},
      {"+12", 12u},
      {"4294967295", 4294967295u},
      {"", std::unexpected(K::Empty)},
      {"+", std::unexpected(K::InvalidDigit)},
      {"-", std::unexpected(K::InvalidDigit)},
      {"-1", std::unexpected(K::InvalidDigit)},
      {"-0", std::unexpected(K::InvalidDigit)},
      {"++1", std::unexpected(K::InvalidDigit)},
      {"1.0", std::unexpected(K::InvalidDigit)},
      {"1 2", std::unexpected(K::InvalidDigit)},
      {"4294967296", std::unexpected(K::PosOverflow)},
      {"99999999999", std::unexpected(K::PosOverflow)},
      // The scan decides: overflow before the bad digit, and the reverse.
      {"99999999999x", std::unexpected(K::PosOverflow)},
      {"x99999999999", std::unexpected(K::InvalidDigit)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_u32_decimal(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(DecodeHex16, ReadsSixteenGroupsOfTwoDigitsOrPlusAndOneDigit) {
  const auto bytes = decode_hex16("00112233445566778899aaBBccDDeeFF");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(uid_from_bytes(*bytes),
            (Uid128{0x0011223344556677, 0x8899AABBCCDDEEFF}));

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

constexpr std::string_view kUidA = "00112233445566778899AABBCCDDEEFF";
constexpr Uid128 kA{0x0011223344556677, 0x8899AABBCCDDEEFF};

std::string list(std::string_view count, std::string_view version,
                 std::string_view hash, std::string_view body) {
  return "count:" + std::string(count) + "\nversion:" + std::string(version) +
         "\nversion_hash:" + std::string(hash) + "\n" + std::string(body);
}

const std::string kZeroHash(32, '0');

TEST(ReadListFile, ReadsHeaderAndUidsInFileOrder) {
  const auto file =
      read_list_file(list("2", "7", "0123456789abcdef0123456789ABCDEF",
                          "  00112233445566778899aabbccddeeff\t\r\n"
                          "FFEEDDCCBBAA99887766554433221100\nnot read\n"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->count, 2u);
  EXPECT_EQ(file->version, 7u);
  EXPECT_EQ(file->version_hash,
            (Uid128{0x0123456789ABCDEF, 0x0123456789ABCDEF}));
  EXPECT_EQ(file->uids,
            (UidSequence{kA, {0xFFEEDDCCBBAA9988, 0x7766554433221100}}));
}

TEST(ReadListFile, LooseHeaderFormsAndCrLfReadLikeTheStrictOnes) {
  for (const std::string& text :
       {"count: 1\r\nversion:\t3\r\nversion_hash:" + kZeroHash + "\r\n" +
            std::string(kUidA) + "\r\n",
        "count:+01  \nversion:3\nversion_hash: " + kZeroHash + "12345678\n" +
            std::string(kUidA)}) {
    const auto file = read_list_file(text);
    ASSERT_TRUE(file) << text;
    EXPECT_EQ(file->count, 1u);
    EXPECT_EQ(file->version, 3u);
    EXPECT_EQ(file->version_hash, Uid128{});
    EXPECT_EQ(file->uids, UidSequence{kA});
  }
}

TEST(ReadListFile, CountZeroReadsNothingAfterTheHeader) {
  const auto file = read_list_file(list("0", "1", kZeroHash, "\n\nanything"));
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->uids.empty());
}

struct FormatCase {
  std::string name;
  std::string text;
  std::string_view message;
};

TEST(ReadListFile, FormatFaultsNameTheFirstFaultyLine) {
  const std::string uid(kUidA);
  const FormatCase cases[] = {
      {"empty file", "", "Expected count"},
      {"byte-order mark", "\uFEFF" + list("0", "1", kZeroHash, ""),
       "Expected count"},
      {"space before prefix", " count:0\n", "Expected count"},
      {"capitalised prefix", "Count:0\n", "Expected count"},
      {"short line", "coun\n", "Expected count"},
      {"version missing", "count:0\n", "Expected version"},
      {"version misspelt", "count:0\nversoin:1\n", "Expected version"},
      {"hash missing", "count:0\nversion:1\n", "Expected version_hash"},
      {"hash as uid", "count:0\nversion:1\n" + kZeroHash,
       "Expected version_hash"},
      {"too few uids", list("3", "1", kZeroHash, uid + "\n" + uid + "\n"),
       "Count was incorrect"},
      {"huge count", list("4294967295", "1", kZeroHash, uid + "\n"),
       "Count was incorrect"},
      {"blank uid line", list("1", "1", kZeroHash, "\n" + uid),
       "File was malformed"},
      {"uid too long", list("1", "1", kZeroHash, uid + "0"),
       "File was malformed"},
      {"uid too short", list("1", "1", kZeroHash, uid.substr(1)),
       "File was malformed"},
  };
  for (const auto& c : cases) {
    const auto file = read_list_file(c.text);
    ASSERT_FALSE(file) << c.name;
    const auto* fault = std::get_if<FormatFault>(&file.error());
    ASSERT_NE(fault, nullptr) << c.name;
    EXPECT_EQ(fault->message, c.message) << c.name;
  }
}

struct ValueCase {
  std::string name;
  std::string text;
  std::string_view message;
  K kind;
};

TEST(ReadListFile, ValueFaultsCarryMessageKindAndPlace) {
  const std::string uid(kUidA);
  const ValueCase cases[] = {
      {"count empty", "count:\n", "Failed to parse count!", K::Empty},
      {"count negative", "count:-1\n", "Failed to parse count!",
       K::InvalidDigit},
      {"count fraction", "count:1.0\n", "Failed to parse count!",
       K::InvalidDigit},
      {"count overflow", "count:4294967296\n", "Failed to parse count!",
       K::PosOverflow},
      {"carriage returns alone end no line",
       "count:1\rversion:1\rversion_hash:" + kZeroHash + "\r" + uid + "\r",
       "Failed to parse count!", K::InvalidDigit},
      {"version letter", "count:0\nversion:x\n", "Failed to parse version!",
       K::InvalidDigit},
      {"hash empty", list("0", "1", "", ""), "Failed to parse version_hash!",
       K::Empty},
      {"hash short", list("0", "1", kZeroHash.substr(1), ""),
       "Failed to parse version_hash!", K::InvalidDigit},
      {"hash bad digit", list("0", "1", "G" + kZeroHash.substr(1), ""),
       "Failed to parse version_hash!", K::InvalidDigit},
      {"uid minus group", list("1", "1", kZeroHash, "-1" + uid.substr(2)),
       "Failed to parse uid!", K::InvalidDigit},
      {"uid with a space inside",
       list("1", "1", kZeroHash, uid.substr(0, 16) + " " + uid.substr(17)),
       "Failed to parse uid!", K::InvalidDigit},
      // 32 bytes but 31 characters: the length is counted in bytes, and a
      // group that cuts the two-byte character in half is no number.
      {"uid with a split character",
       list("1", "1", kZeroHash, uid.substr(0, 29) + "\u00E9" + "0"),
       "Failed to parse uid!", K::InvalidDigit},
  };
  for (const auto& c : cases) {
    const auto file = read_list_file(c.text);
    ASSERT_FALSE(file) << c.name;
    const auto* fault = std::get_if<ValueFault>(&file.error());
    ASSERT_NE(fault, nullptr) << c.name;
    EXPECT_EQ(fault->message, c.message) << c.name;
    EXPECT_EQ(fault->kind, c.kind) << c.name;
    EXPECT_STREQ(fault->where.file_name(), "src/list_reader.cc") << c.name;
    EXPECT_GT(fault->where.line(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace uidlist
