#include "line_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "reading.h"

namespace uidlist {
namespace {

using testing::PiecesSource;

struct Lines {
  std::vector<std::string> lines;
  Status whole;
  // Every window had at least the bytes asked for, or the rest of its
  // line, and no line feed.
  bool windows_as_asked = true;
};

// The next line, read through windows of `want` bytes; nothing at the end
// of the text, or for a line whose reading failed.
std::optional<std::string> next_line(LineStream& stream, std::size_t want,
                                     bool* windows_as_asked = nullptr,
                                     std::size_t line_size = 0) {
  if (!stream.has_line()) return std::nullopt;
  std::string line;
  for (;;) {
    const LineWindow window = stream.window(want);
    if (windows_as_asked != nullptr &&
        (window.bytes.size() < std::min(want, line_size - line.size()) ||
         window.bytes.find('\n') != std::string_view::npos)) {
      *windows_as_asked = false;
    }
    line += window.bytes;
    stream.advance(window.bytes.size());
    if (window.to_line_end) break;
  }
  stream.skip_line();
  if (stream.failure()) return std::nullopt;
  return line;
}

Lines lines_of(std::string_view text, std::vector<std::size_t> pieces,
               std::size_t buffer, std::size_t want = 1,
               const std::vector<std::string>& expected = {}) {
  PiecesSource source(text, std::move(pieces));
  LineStream stream(source, buffer);
  Lines result;
  for (;;) {
    const std::size_t i = result.lines.size();
    const std::size_t size = i < expected.size() ? expected[i].size() : 0;
    const auto line = next_line(stream, want, &result.windows_as_asked, size);
    if (!line) break;
    result.lines.push_back(*line);
  }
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
    // across two reads, lines and windows longer than the buffer.
    for (const std::size_t piece : {1, 2, 3, 5, 100}) {
      for (const std::size_t buffer : {1, 2, 3, 4096}) {
        for (const std::size_t want : {1, 3, 40}) {
          const Lines got = lines_of(text, {piece}, buffer, want, expected);
          const std::string trace =
              ::testing::PrintToString(text) + " " + std::to_string(piece) +
              " " + std::to_string(buffer) + " " + std::to_string(want);
          EXPECT_EQ(got.lines, expected) << trace;
          EXPECT_TRUE(got.windows_as_asked) << trace;
          EXPECT_TRUE(got.whole) << trace;
        }
      }
    }
  }
}

// A long line goes through the buffer, never held: no window is larger
// than the buffer, and skipping a line holds none of it either.
TEST(LineStream, ALineLongerThanTheBufferIsReadThroughWindowsOfTheBuffer) {
  const std::string long_line = std::string(100000, ' ') + "\u3000x";
  const std::string text = "a\n" + long_line + "\r\n" + long_line + "\nb";
  TextSource source(text, 4096);
  LineStream stream(source, 64);
  EXPECT_EQ(next_line(stream, 1), "a");
  ASSERT_TRUE(stream.has_line());
  std::string read;
  for (;;) {
    const LineWindow window = stream.window(3);
    EXPECT_LE(window.bytes.size(), 64u);
    read += window.bytes;
    stream.advance(window.bytes.size());
    if (window.to_line_end) break;
  }
  EXPECT_EQ(read, long_line);
  stream.skip_line();
  ASSERT_TRUE(stream.has_line());
  stream.skip_line();
  EXPECT_EQ(stream.offset(), text.size() - 1);
  EXPECT_EQ(next_line(stream, 40), "b");
  EXPECT_TRUE(stream.finish());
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
  EXPECT_EQ(next_line(stream, 1), "ab");
  EXPECT_EQ(stream.offset(), 4u);
  EXPECT_EQ(next_line(stream, 1), "cd");
  EXPECT_EQ(stream.offset(), 7u);
  EXPECT_EQ(next_line(stream, 1), "last");
  EXPECT_EQ(stream.offset(), text.size());
  EXPECT_EQ(next_line(stream, 1), std::nullopt);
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
