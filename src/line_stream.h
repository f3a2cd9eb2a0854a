// A text read in pieces through one buffer of fixed size, checked as UTF-8
// (a character may span two reads) and handed out as lines. Memory is the
// buffer; a line longer than the buffer is held whole, the buffer growing for
// it, and after it the buffer returns to its size.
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

// Small enough that the buffer and the lines read from it stay in a core's
// own cache between the system's copy and the parse: with a buffer of
// 1 MiB a run took about a tenth longer.
inline constexpr std::size_t kReadBufferSize = std::size_t{256} << 10;

class LineStream {
 public:
  explicit LineStream(ByteSource& source,
                      std::size_t buffer_size = kReadBufferSize);
  LineStream(const LineStream&) = delete;
  LineStream& operator=(const LineStream&) = delete;
  ~LineStream();

  // The bytes read that no line has taken yet, for the reader's fast path,
  // which looks here for whole uid lines before asking next_line. They are
  // not yet checked as UTF-8: the lines it takes are ASCII.
  [[nodiscard]] std::string_view unread() const {
    return {next_, static_cast<std::size_t>(end_ - next_)};
  }
  // Takes the first `size` bytes of unread(): whole lines of ASCII that the
  // caller has read itself, and so checked.
  void take(std::size_t size) {
    next_ += size;
    if (checked_end_ < next_) checked_end_ = next_;
  }

  // The next line, without its line feed and without one carriage return
  // directly before it; nothing at the end of the text, or once reading has
  // failed (finish tells why).
  [[nodiscard]] std::optional<std::string_view> next_line();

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
  // Checks the bytes read up to `until`; false when they are not UTF-8.
  bool check_up_to(char* until);
  // Makes room after the unread bytes: moves them to the front, grows the
  // buffer for a line longer than it, or shrinks it back after one.
  bool make_room();
  bool reallocate(std::size_t capacity);
  void fail(RunError error);

  ByteSource& source_;
  std::size_t base_capacity_;
  std::size_t capacity_ = 0;
  char* buffer_ = nullptr;
  char* next_ = nullptr;         // the first byte no line has taken
  char* scanned_ = nullptr;      // no line feed in next_ .. scanned_
  char* checked_end_ = nullptr;  // well-formed UTF-8 up to here, the rest
                                 // not checked yet or the start of a
                                 // character the next read completes
  char* end_ = nullptr;          // read up to here
  std::uint64_t dropped_ = 0;    // bytes taken and no longer in the buffer
  bool at_end_ = false;
  std::optional<RunError> failure_;
};

}  // namespace uidlist
