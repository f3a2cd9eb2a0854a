// A text read in pieces through one buffer of fixed size, checked as UTF-8
// (a character may span two reads) and handed out line by line through a
// window: a line of any length is read in bounded memory, the buffer, which
// grows only when a window asks for more bytes than it holds (a buffer of a
// few bytes, in the tests) and returns to its size afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "uidlist_types.h"

namespace uidlist {

// Where the bytes of a text come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads the next bytes into `into` (never empty): how many, 0 at the end.
  [[nodiscard]] virtual Result<std::size_t> read(std::span<char> into) = 0;
};

// A source that can be read again from its start.
class RewindableSource : public ByteSource {
 public:
  [[nodiscard]] virtual Status rewind() = 0;
};

// The bytes of a text held in memory, handed out at most `piece` bytes a
// read (the text in pieces of every size, for the tests).
class TextSource final : public RewindableSource {
 public:
  explicit TextSource(std::string_view text,
                      std::size_t piece = static_cast<std::size_t>(-1))
      : text_(text), piece_(piece) {}
  [[nodiscard]] Result<std::size_t> read(std::span<char> into) override;
  [[nodiscard]] Status rewind() override;

 private:
  std::string_view text_;
  std::size_t piece_;
  std::size_t offset_ = 0;
};

// The size of the buffer: small enough that it and the lines read from it
// stay in a core's own cache between the system's copy and the parse.
inline constexpr std::size_t kReadBufferSize = std::size_t{256} << 10;

// A view of part of a line, and whether it reaches the line's end.
struct LineWindow {
  std::string_view bytes;
  bool to_line_end = false;
};

class LineStream {
 public:
  // The most bytes a window may be asked for.
  static constexpr std::size_t kMaxWindow = 64;

  explicit LineStream(ByteSource& source,
                      std::size_t buffer_size = kReadBufferSize);
  LineStream(const LineStream&) = delete;
  LineStream& operator=(const LineStream&) = delete;
  ~LineStream();

  // The bytes read that no line has taken yet, for the reader's fast path,
  // which looks here for whole uid lines before reading a line through
  // windows. They may not be checked as UTF-8 yet: the lines it takes are
  // ASCII.
  [[nodiscard]] std::string_view unread() const {
    return {next_, static_cast<std::size_t>(end_ - next_)};
  }
  // Takes the first `size` bytes of unread(): whole lines of ASCII that the
  // caller has read itself, and so checked.
  void take(std::size_t size) {
    next_ += size;
    if (checked_end_ < next_) checked_end_ = next_;
    line_feed_ = nullptr;
  }

  // Whether a line starts here: false at the end of the text, or once
  // reading has failed (finish tells why). A line is read through window()
  // and advance(), and left with skip_line().
  [[nodiscard]] bool has_line();

  // The bytes of the current line from where it was advanced to, without
  // its line feed and without one carriage return directly before it: at
  // least `want` of them (at most kMaxWindow) or the rest of the line when
  // that is shorter, and as many more as the buffer holds. They are checked
  // as UTF-8; where reading fails they are empty and end the line.
  [[nodiscard]] LineWindow window(std::size_t want);
  // Moves past the first `size` bytes of the last window.
  void advance(std::size_t size) { next_ += size; }
  // Moves past the rest of the current line and its line feed, checking it
  // as UTF-8 and holding no more than the buffer of it.
  void skip_line();

  // Reads the rest of the text and checks it. Fails with the read's error,
  // Kind(OutOfMemory), or the constant-message error for text that is not
  // well-formed UTF-8, whichever came first.
  [[nodiscard]] Status finish();

  // The number of bytes from the start of the text to the next line.
  [[nodiscard]] std::uint64_t offset() const {
    return dropped_ + static_cast<std::uint64_t>(next_ - buffer_);
  }

  // The failure that stopped reading, if any.
  [[nodiscard]] const std::optional<RunError>& failure() const {
    return failure_;
  }

 private:
  // Reads more bytes after the unread ones; false at the end of the text or
  // on a failure.
  bool read_more();
  // Looks for the current line's line feed among the bytes read.
  void find_line_feed();
  // Checks the bytes read up to `until`; false when they are not UTF-8.
  bool check_up_to(char* until);
  // Makes room after the unread bytes: moves them to the front, grows the
  // buffer for a window larger than it, or shrinks it back after one.
  bool make_room();
  bool reallocate(std::size_t capacity);
  void fail(RunError error);

  ByteSource& source_;
  std::size_t base_capacity_;
  std::size_t capacity_ = 0;
  char* buffer_ = nullptr;
  char* next_ = nullptr;         // the first byte no line has taken
  char* scanned_ = nullptr;      // no line feed in next_ .. scanned_
  char* line_feed_ = nullptr;    // the current line's, once found
  char* checked_end_ = nullptr;  // well-formed UTF-8 up to here, the rest
                                 // not checked yet or the start of a
                                 // character the next read completes
  char* end_ = nullptr;          // read up to here
  std::uint64_t dropped_ = 0;    // bytes taken and no longer in the buffer
  bool at_end_ = false;
  std::optional<RunError> failure_;
};

}  // namespace uidlist
