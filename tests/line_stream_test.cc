#include "line_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reading.h"

namespace uidlist {
namespace {

using testing::PiecesSource;

struct Lines {
  std::vector<std::string> lines;
  Status whole;
};

Lines lines_of(std::string_view text, std::vector<std::size_t> pieces,
               std::size_t buffer) {
  PiecesSource source(text, std::move(pieces));
  LineStream stream(source, buffer);
  Lines result;
  while (const auto line = stream.next_line()) result.lines.emplace_back(*line);
  result.whole = stream.finish();
  return result;
}

const Status kNotUtf8 = std::unexpected(
    RunError::with_message(RunErrorKind::InvalidData, kInvalidUtf8Message));

TEST(LineStream, CutsAtLineFeedsAndDropsOneCarriageReturnBeforeThem) {
  using V = std::vector<std::string>;
  const std::pair<std::string, V> cases[] = {
      {"", V{}},
      {"\n", V{""}},
      {"a\nb\n", V{"a", "b"}},
      {"a\nb", V{"a", "b"}},
      {"a\r\n\r\nb\r", V{"a", "", "b\r"}},
      {"a\r\r\nb", V{"a\r", "b"}},
      {"a\rb\rc", V{"a\rb\rc"}},
      {"\u00E9\r\n\U0001F600\r\n\u3000", V{"\u00E9", "\U0001F600", "\u3000"}},
  };
  for (const auto& [text, expected] : cases) {
    // Every piece size and buffer size: a CR LF or a character split
    // across two reads, lines longer than the buffer.
    for (const std::size_t piece : {1, 2, 3, 5, 100}) {
      for (const std::size_t buffer : {1, 2, 3, 4096}) {
        const Lines got = lines_of(text, {piece}, buffer);
        EXPECT_EQ(got.lines, expected) << text << piece << " " << buffer;
        EXPECT_TRUE(got.whole);
      }
    }
  }
}

TEST(LineStream, ALineLongerThanTheBufferIsHeldWholeAndTheBufferShrinksBack) {
  const std::string long_line(100000, ' ');
  const std::string text = "a\n" + long_line + "x\nb\n";
  const Lines got = lines_of(text, {4096}, 64);
  EXPECT_EQ(got.lines, (std::vector<std::string>{"a", long_line + "x", "b"}));
  EXPECT_TRUE(got.whole);
}

TEST(LineStream, TextThatIsNotUtf8StopsTheLinesWhereverItIs) {
  const std::string cases[] = {
      "line\n\xC0\xAF\n",             // overlong form
      "line\nab\xED\xA0\x80\n",       // encoded surrogate
      "line\n\xE2\x82",               // cut off by the end of the text
      "line\n\xE2\x82x\n",            // cut off by another character
      std::string(70, 'a') + "\xF5",  // past the ASCII fast path
  };
  for (const std::string& text : cases) {
    for (const std::size_t piece : {1, 2, 4096}) {
      const Lines got = lines_of(text, {piece}, 16);
      EXPECT_EQ(got.whole, kNotUtf8) << ::testing::PrintToString(text);
      // No line past the fault is handed out.
      for (const std::string& line : got.lines) {
        EXPECT_TRUE(line == "line" || line == std::string(70, 'a')) << line;
      }
    }
  }
}

TEST(LineStream, OffsetCountsTheBytesOfTheLinesTaken) {
  const std::string text = "ab\r\ncd\nlast";
  PiecesSource source(text, {3});
  LineStream stream(source, 2);
  EXPECT_EQ(stream.next_line(), "ab");
  EXPECT_EQ(stream.offset(), 4u);
  EXPECT_EQ(stream.next_line(), "cd");
  EXPECT_EQ(stream.offset(), 7u);
  EXPECT_EQ(stream.next_line(), "last");
  EXPECT_EQ(stream.offset(), text.size());
  EXPECT_EQ(stream.next_line(), std::nullopt);
}

TEST(TextSource, HandsOutPiecesAndStartsAgainWhenRewound) {
  TextSource source("abcde", 2);
  char buffer[8];
  EXPECT_EQ(source.read(buffer), 2u);
  EXPECT_EQ(source.read(buffer), 2u);
  EXPECT_EQ(source.read(buffer), 1u);
  EXPECT_EQ(source.read(buffer), 0u);
  ASSERT_TRUE(source.rewind());
  EXPECT_EQ(source.read(buffer), 2u);
  EXPECT_EQ(std::string_view(buffer, 2), "ab");
}

}  // namespace
}  // namespace uidlist
