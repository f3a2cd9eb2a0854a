#include "list_reader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "list_fixtures.h"
#include "reading.h"

namespace uidlist {
namespace {

using namespace fixtures;
using testing::read_text;
using testing::Reading;
using K = ParseIntErrorKind;
const std::string& kZeroHash = kZero;

TEST(WhiteSpaceLength, IsEveryUnicodeWhiteSpaceCharacterAndNothingElse) {
  for (const std::string_view space :
       {" ", "\t", "\n", "\v", "\f", "\r", "\u0085", "\u00A0", "\u1680",
        "\u2000", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"}) {
    EXPECT_EQ(white_space_length(std::string(space) + "x"), space.size())
        << ::testing::PrintToString(space);
  }
  // Not white space: ZERO WIDTH SPACE, U+200B, U+2030 next door, and the
  // halves of a character that is.
  for (const std::string_view other :
       {"", "x", "\u200B", "\u2030", "\u00E9", "\xE3\x80", "\xC2"}) {
    EXPECT_EQ(white_space_length(other), 0u) << ::testing::PrintToString(other);
  }
}

struct DecimalCase {
  std::string text;
  std::expected<std::uint32_t, K> expected;
};

// A decimal value as the version line holds it, read as it streams.
TEST(ReadList, DecimalValuesTakeDigitsWithOptionalPlusAndNameTheFirstFault) {
  const std::string zeros(100, '0');
  const DecimalCase cases[] = {
      {"0", 0u},
      {"+0", 0u},
      {"007", 7u},
      {"+12", 12u},
      {"4294967295", 4294967295u},
      {" \t\u3000 +" + zeros + "4294967295\u00A0 \r", 4294967295u},
      {zeros + zeros, 0u},
      {"", std::unexpected(K::Empty)},
      {" \u2003\t", std::unexpected(K::Empty)},
      {"+", std::unexpected(K::InvalidDigit)},
      {"+ ", std::unexpected(K::InvalidDigit)},
      {"+ 1", std::unexpected(K::InvalidDigit)},
      {"-", std::unexpected(K::InvalidDigit)},
      {"-1", std::unexpected(K::InvalidDigit)},
      {"-0", std::unexpected(K::InvalidDigit)},
      {"++1", std::unexpected(K::InvalidDigit)},
      {"1.0", std::unexpected(K::InvalidDigit)},
      {"1 2", std::unexpected(K::InvalidDigit)},
      {"12 \u200B", std::unexpected(K::InvalidDigit)},
      {"4294967296", std::unexpected(K::PosOverflow)},
      {"99999999999", std::unexpected(K::PosOverflow)},
      {zeros + "99999999999", std::unexpected(K::PosOverflow)},
      // The scan decides: overflow before the bad digit, and the reverse.
      {"99999999999x", std::unexpected(K::PosOverflow)},
      {"x99999999999", std::unexpected(K::InvalidDigit)},
  };
  for (const auto& c : cases) {
    const Reading reading = read_text(list("0", c.text, kZero, ""));
    const std::string trace = ::testing::PrintToString(c.text);
    if (c.expected) {
      ASSERT_TRUE(reading.header) << trace;
      EXPECT_EQ(reading.header->version, *c.expected) << trace;
      continue;
    }
    ASSERT_FALSE(reading.header) << trace;
    const auto* fault = std::get_if<ValueFault>(&reading.header.error());
    ASSERT_NE(fault, nullptr) << trace;
    EXPECT_EQ(fault->message, "Failed to parse version!") << trace;
    EXPECT_EQ(fault->kind, c.expected.error()) << trace;
  }
}

// In both orders of the reading loop: with the next line decoded before a
// uid is handed on, and after. The line after the last one counted is in
// the tool's own form, and is not read either way.
TEST(ReadList, ReadsHeaderAndUidsInFileOrderAndNothingAfterThem) {
  const std::string text = list("2", "7", "0123456789abcdef0123456789ABCDEF",
                                "  00112233445566778899aabbccddeeff\t\r\n"
                                "FFEEDDCCBBAA99887766554433221100\n" +
                                    kUidA + "\nnot read\n");
  for (const Reading& reading :
       {read_text<false>(text), read_text<true>(text)}) {
    ASSERT_TRUE(reading.header);
    EXPECT_EQ(*reading.header,
              (ListHeader{2, 7, {0x0123456789ABCDEF, 0x0123456789ABCDEF}}));
    EXPECT_EQ(reading.uids, (std::vector<Uid128>{kA, kB}));
    EXPECT_EQ(reading.end_offset, text.find(kUidA + "\nnot read"));
    EXPECT_TRUE(reading.whole);
  }
}

// A taker's failure ends the reading at the line of the uid it failed,
// with that failure, in both orders of the reading loop: a uid line of
// the tool's own form with more after it in the buffer, the last of them
// before a line of another form, a line of another form, the last uid.
TEST(ReadList, ATakersFailureStopsTheReadingAtItsLine) {
  const std::string lines[] = {kUidA, kUidA, " " + kUidA, kUidA, kUidA};
  std::string text = list("5", "1", kZero, "");
  std::vector<std::size_t> line_ends;
  for (const std::string& line : lines) {
    text += line + "\n";
    line_ends.push_back(text.size());
  }
  const Status failed =
      std::unexpected(RunError::from_kind(RunErrorKind::OutOfMemory));
  for (const std::size_t fail_at : {0, 1, 2, 4}) {
    for (const std::size_t buffer : {std::size_t{34}, kReadBufferSize}) {
      SCOPED_TRACE(::testing::Message()
                   << "uid " << fail_at << " buffer " << buffer);
      TextSource ahead(text), after(text);
      for (const Reading& reading :
           {testing::read_from<true>(ahead, buffer, fail_at),
            testing::read_from<false>(after, buffer, fail_at)}) {
        ASSERT_FALSE(reading.header);
        const auto* error = std::get_if<RunError>(&reading.header.error());
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(Status(std::unexpected(*error)), failed);
        EXPECT_EQ(reading.uids.size(), fail_at + 1);
        EXPECT_EQ(reading.end_offset, line_ends[fail_at]);
      }
    }
  }
}

TEST(ReadList, LooseHeaderFormsAndCrLfReadLikeTheStrictOnes) {
  for (const std::string& text :
       {"count: 1\r\nversion:\t3\r\nversion_hash:" + kZeroHash + "\r\n" +
            std::string(kUidA) + "\r\n",
        "count:+01  \nversion:3\nversion_hash: " + kZeroHash + "12345678\n" +
            std::string(kUidA),
        "count:" + std::string(100000, ' ') + std::string(100000, '0') +
            "1\u3000\nversion:3" + std::string(100000, ' ') +
            "\nversion_hash:" + kZeroHash + std::string(100000, '7') +
            " junk \xC3\xA9\n" + std::string(100000, ' ') + kUidA +
            std::string(100000, ' ')}) {
    const Reading reading = read_text(text);
    ASSERT_TRUE(reading.header) << text;
    EXPECT_EQ(*reading.header, (ListHeader{1, 3, {}}));
    EXPECT_EQ(reading.uids, std::vector<Uid128>{kA});
  }
}

// The hash's check that tells a value too short from one with a bad digit:
// a value of fewer than 32 bytes once its White_Space is trimmed is told
// as short, at one place, whatever follows it on the line.
TEST(ReadList, AHashShortOnceTrimmedIsToldAtThePlaceOfAShortOne) {
  const auto where = [](const std::string& hash) {
    const Reading reading = read_text(list("0", "1", hash, ""));
    EXPECT_FALSE(reading.header);
    const auto* fault = std::get_if<ValueFault>(&reading.header.error());
    EXPECT_TRUE(fault != nullptr && fault->kind == K::InvalidDigit);
    return fault == nullptr ? 0 : fault->where.line();
  };
  const auto short_line = where("ABC");
  EXPECT_EQ(where("ABC" + std::string(40, ' ')), short_line);
  EXPECT_EQ(where(" ABC\u3000\u3000\u3000\u3000\u3000\u3000\u3000\u3000\u3000"
                  "\u3000\u3000 \r"),
            short_line);
  EXPECT_EQ(where(kZeroHash.substr(1) + "\u00A0"), short_line);
  // 32 bytes or more before the last character that is not White_Space:
  // a bad digit.
  const auto bad_digit = where("G" + kZeroHash.substr(1));
  EXPECT_NE(bad_digit, short_line);
  EXPECT_EQ(where("ABC" + std::string(29, ' ') + "x"), bad_digit);
  EXPECT_EQ(where("ABC" + std::string(40, ' ') + "x"), bad_digit);
  EXPECT_EQ(where(kZeroHash.substr(1) + "\u00E9"), bad_digit);
}

TEST(ReadList, CountZeroReadsNothingAfterTheHeader) {
  const std::string text = list("0", "1", kZeroHash, "\n\nanything");
  const Reading reading = read_text(text);
  ASSERT_TRUE(reading.header);
  EXPECT_TRUE(reading.uids.empty());
  EXPECT_EQ(reading.end_offset, text.find("\n\nanything"));
}

struct FormatCase {
  std::string name;
  std::string text;
  std::string_view message;
};

TEST(ReadList, FormatFaultsNameTheFirstFaultyLine) {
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
      {"uid far too long",
       list("1", "1", kZeroHash, uid + std::string(100000, '0')),
       "File was malformed"},
      {"uid ending in white space",
       list("1", "1", kZeroHash, uid.substr(1) + "\u00A0\n"),
       "File was malformed"},
      {"uid then a character across its end",
       list("1", "1", kZeroHash, uid.substr(1) + "\u00E9\n"),
       "File was malformed"},
      {"uid then white space then more",
       list("1", "1", kZeroHash, uid + "\u3000 0\n"), "File was malformed"},
      {"uid too short", list("1", "1", kZeroHash, uid.substr(1)),
       "File was malformed"},
  };
  for (const auto& c : cases) {
    const Reading reading = read_text(c.text);
    ASSERT_FALSE(reading.header) << c.name;
    const auto* fault = std::get_if<FormatFault>(&reading.header.error());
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

TEST(ReadList, ValueFaultsCarryMessageKindAndPlace) {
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
    const Reading reading = read_text(c.text);
    ASSERT_FALSE(reading.header) << c.name;
    const auto* fault = std::get_if<ValueFault>(&reading.header.error());
    ASSERT_NE(fault, nullptr) << c.name;
    EXPECT_EQ(fault->message, c.message) << c.name;
    EXPECT_EQ(fault->kind, c.kind) << c.name;
    EXPECT_STREQ(fault->where.file_name(), "src/list_reader.cc") << c.name;
    EXPECT_GT(fault->where.line(), 0u) << c.name;
  }
}

// The same fault: the same message, kind and place.
bool same_result(const std::expected<ListHeader, ReadFault>& a,
                 const std::expected<ListHeader, ReadFault>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (a) return *a == *b;
  if (a.error().index() != b.error().index()) return false;
  if (const auto* format = std::get_if<FormatFault>(&a.error())) {
    return *format == std::get<FormatFault>(b.error());
  }
  const auto& x = std::get<ValueFault>(a.error());
  const auto& y = std::get<ValueFault>(b.error());
  return x.message == y.message && x.kind == y.kind &&
         x.where.line() == y.where.line();
}

// Where the text is not UTF-8 (or a read fails) that is the outcome, and
// what the reader made of the bytes before is never looked at: it depends
// on how far the stream got before it stopped.
void expect_same_reading(const Reading& streamed, const Reading& whole,
                         const std::string& trace) {
  EXPECT_EQ(streamed.whole, whole.whole) << trace;
  if (!whole.whole) return;
  EXPECT_TRUE(same_result(streamed.header, whole.header)) << trace;
  EXPECT_EQ(streamed.uids, whole.uids) << trace;
  // Where a fault stopped the reading inside a line depends on the window
  // that told it; a reading that succeeds ends at the same byte.
  if (whole.header) {
    EXPECT_EQ(streamed.end_offset, whole.end_offset) << trace;
  }
}

// Texts that cross every boundary a piece or a small buffer can make:
// characters of two to four bytes, CR LF, white space and zeros longer
// than the buffer, faults early and late, text that is not UTF-8 after
// a fault.
std::vector<std::string> texts() {
  const std::string uids = kUidA + "\n" + kUidB + "\r\n" +
                           " 00112233445566778899aabbccddeeff\t\n" +
                           "\u3000+0112233445566778899AABBCCDDEEFF\u00A0\r\n";
  const std::string long_space(300, ' ');
  return {
      "",
      list("0", "1", kZero, ""),
      list("4", "7", kHashAB, uids + "after \u00E9\U0001F600 the list\n"),
      list("4", "7", kHashAB, uids),
      "count:\u2003 4 \r\nversion:+" + std::string(200, '0') + "7" +
          long_space + "\nversion_hash:" + long_space + kHashAB + "ABCD\n" +
          uids,
      list("1", "1", kZero, long_space + kUidA + long_space),
      list("1", "1", kZero, "\u3000\u3000" + kUidA + "\u2028\u00A0\r\n"),
      list("1", "1", kZero, kUidA + std::string(300, '0') + "\n"),
      list("1", "1", kZero, kUidA.substr(1) + "\u00E9\n"),
      list("0", "1", "ABC" + long_space + "x", ""),
      list("0", "1", "ABC" + long_space, ""),
      list("0", "1", kZero.substr(2) + "\u00E9\u00E9", ""),
      list("0", "1", kZero + std::string(300, 'F') + "\u00E9 x", ""),
      "count:" + std::string(300, '0') + "x\n",
      "count:" + long_space + "\n",
      std::string(300, '\0'),
      list("1", "1", kZero, kUidA + "\r"),
      list("3", "1", kZero, uids.substr(0, 66)),
      list("2", "1", kZero, kUidA + "\n\n" + kUidB),
      list("1", "1", kZero, kUidA + "0\n"),
      list("1", "1", kZero, kUidA.substr(0, 29) + "\u00E9" + "0\n"),
      list("2", "1", kZero, kUidA + "\n-1" + kUidA.substr(2) + "\n"),
      "count:99999999999\n",
      "count:1\rversion:1\rversion_hash:" + kZero + "\r" + kUidA + "\r",
      list("0", "1", "ABC", ""),
      " count:0\n",
      "count:0\nversion:1\n",
      // Not UTF-8, after a fault and after the list: the UTF-8 error wins.
      "count:x\n\xC0\xAF",
      list("1", "1", kZero, "") + "\xED\xA0\x80",
      list("0", "1", kZero, "") + "\xE2\x82",
      list("4", "7", kHashAB, uids + "\xF4\x90\x80\x80"),
  };
}

TEST(ReadList, InPiecesOfEverySizeReadsAsTheWholeText) {
  std::mt19937 random(17);
  for (const std::string& text : texts()) {
    const Reading whole = read_text(text);
    std::vector<std::vector<std::size_t>> splits;
    for (const std::size_t piece : {1, 2, 3, 7, 31, 32, 33, 34, 64, 1000}) {
      splits.push_back({piece});
    }
    for (int round = 0; round < 4; ++round) {
      std::vector<std::size_t> sizes(7);
      for (auto& size : sizes) size = 1 + random() % 40;
      splits.push_back(sizes);
    }
    for (const auto& split : splits) {
      for (const std::size_t buffer : {1, 2, 33, 34, 64, 4096}) {
        testing::PiecesSource source(text, split);
        const std::string trace = ::testing::PrintToString(text) + " pieces " +
                                  std::to_string(split[0]) + ".. buffer " +
                                  std::to_string(buffer);
        expect_same_reading(testing::read_from<false>(source, buffer), whole,
                            trace);
        testing::PiecesSource again(text, split);
        expect_same_reading(testing::read_from<true>(again, buffer), whole,
                            trace + " decoded ahead");
      }
    }
  }
}

TEST(ReadList, TextThatIsNotUtf8WinsOverTheFaultsBeforeIt) {
  for (const std::string& text :
       {std::string("count:x\n\xC0\xAF"), std::string(" \xFF"),
        list("3", "1", kZero, kUidA + "\n") + "\xE2\x82"}) {
    const Reading reading = read_text(text);
    EXPECT_FALSE(reading.header);
    EXPECT_EQ(reading.whole,
              Status(std::unexpected(RunError::with_message(
                  RunErrorKind::InvalidData, kInvalidUtf8Message))));
  }
}

TEST(ReadList, AReadErrorAnywhereIsTheOutcome) {
  const std::string text = list("1", "1", kZero, kUidA + "\nafter\n");
  const RunError eio = RunError::from_os_code(5);
  // A read fails after the header, and after the whole list.
  for (const std::vector<std::size_t>& pieces :
       {std::vector<std::size_t>{40, 0}, std::vector<std::size_t>{200, 0}}) {
    testing::PiecesSource source(text, pieces);
    const Reading reading = testing::read_from(source, 4096);
    EXPECT_EQ(reading.whole, Status(std::unexpected(eio)));
  }
}

}  // namespace
}  // namespace uidlist
