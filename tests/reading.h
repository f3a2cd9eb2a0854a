// Reading a list file's text the way a run does, through a line stream,
// in pieces of a chosen size: what the reader gave, every uid it handed on,
// and the outcome of the whole text.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "line_stream.h"
#include "list_reader.h"

namespace uidlist::testing {

struct Reading {
  std::expected<ListHeader, ReadFault> header;
  std::vector<Uid128> uids;
  std::uint64_t end_offset = 0;  // where the last line read ended
  Status whole;                  // the text read to its end and checked
};

// A source that hands out the text in the piece sizes it is given, in
// turn; a piece of 0 stands for a read that fails (with EIO's code).
class PiecesSource final : public ByteSource {
 public:
  PiecesSource(std::string_view text, std::vector<std::size_t> pieces)
      : text_(text), pieces_(std::move(pieces)) {}
  Result<std::size_t> read(std::span<char> into) override {
    const std::size_t piece = pieces_[next_++ % pieces_.size()];
    if (piece == 0) return std::unexpected(RunError::from_os_code(5));
    const std::size_t size =
        std::min({into.size(), piece, text_.size() - offset_});
    text_.copy(into.data(), size, offset_);
    offset_ += size;
    return size;
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> pieces_;
  std::size_t next_ = 0;
  std::size_t offset_ = 0;
};

// Keeps every uid handed on, in the order the reading loop asks for with
// kDecodeAhead (the next line decoded before a uid is handed on, or
// after), and fails the uid at `fail_at`, counted from 0, when given.
template <bool kAhead>
struct KeepingTaker {
  static constexpr bool kDecodeAhead = kAhead;
  std::vector<Uid128>& uids;
  std::optional<std::size_t> fail_at;
  Status operator()(Uid128 uid) {
    uids.push_back(uid);
    if (fail_at == uids.size() - 1) {
      return std::unexpected(RunError::from_kind(RunErrorKind::OutOfMemory));
    }
    return {};
  }
};

template <bool kDecodeAhead = false>
Reading read_from(ByteSource& source, std::size_t buffer_size,
                  std::optional<std::size_t> fail_at = std::nullopt) {
  LineStream lines(source, buffer_size);
  Reading reading;
  KeepingTaker<kDecodeAhead> taker{reading.uids, fail_at};
  reading.header = read_list(lines, taker);
  reading.end_offset = lines.offset();
  reading.whole = lines.finish();
  return reading;
}

// `text` read whole, in one piece, through the usual buffer.
template <bool kDecodeAhead = false>
Reading read_text(std::string_view text) {
  TextSource source(text);
  return read_from<kDecodeAhead>(source, kReadBufferSize);
}

}  // namespace uidlist::testing
