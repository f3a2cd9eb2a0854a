#include "line_stream.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "utf8.h"

namespace uidlist {
namespace {

constexpr std::size_t kMaxCapacity = std::size_t{1} << 62;

}  // namespace

Result<std::size_t> TextSource::read(std::span<char> into) {
  const std::size_t size =
      std::min({into.size(), piece_, text_.size() - offset_});
  text_.copy(into.data(), size, offset_);
  offset_ += size;
  return size;
}

Status TextSource::rewind() {
  offset_ = 0;
  return {};
}

LineStream::LineStream(ByteSource& source, std::size_t buffer_size)
    : source_(source), base_capacity_(std::max<std::size_t>(buffer_size, 1)) {
  if (!reallocate(base_capacity_)) {
    fail(RunError::from_kind(RunErrorKind::OutOfMemory));
  }
}

LineStream::~LineStream() { delete[] buffer_; }

void LineStream::fail(RunError error) {
  if (!failure_) failure_ = error;
  next_ = scanned_ = checked_end_ = end_;
  line_feed_ = nullptr;
  at_end_ = true;
}

bool LineStream::reallocate(std::size_t capacity) {
  char* const grown = new (std::nothrow) char[capacity];
  if (grown == nullptr) return false;
  const auto kept = static_cast<std::size_t>(end_ - next_);
  if (kept != 0) std::memcpy(grown, next_, kept);
  const auto scanned = static_cast<std::size_t>(scanned_ - next_);
  const auto checked = static_cast<std::size_t>(checked_end_ - next_);
  dropped_ += static_cast<std::uint64_t>(next_ - buffer_);
  delete[] buffer_;
  buffer_ = grown;
  capacity_ = capacity;
  next_ = buffer_;
  scanned_ = buffer_ + scanned;
  checked_end_ = buffer_ + checked;
  end_ = buffer_ + kept;
  return true;
}

bool LineStream::make_room() {
  const auto kept = static_cast<std::size_t>(end_ - next_);
  if (capacity_ > base_capacity_ && kept < base_capacity_) {
    // Back to the usual size after a long line; if that memory cannot be
    // had, the large buffer serves.
    if (reallocate(base_capacity_)) return true;
  }
  if (kept == capacity_) {
    // A window asks for more than the buffer holds: it grows.
    if (capacity_ > kMaxCapacity || !reallocate(capacity_ * 2)) {
      fail(RunError::from_kind(RunErrorKind::OutOfMemory));
      return false;
    }
    return true;
  }
  if (next_ != buffer_) {
    std::memmove(buffer_, next_, kept);
    dropped_ += static_cast<std::uint64_t>(next_ - buffer_);
    scanned_ = buffer_ + (scanned_ - next_);
    checked_end_ = buffer_ + (checked_end_ - next_);
    end_ = buffer_ + kept;
    next_ = buffer_;
  }
  return true;
}

bool LineStream::check_up_to(char* until) {
  if (until <= checked_end_) return true;
  const std::optional<std::size_t> cut_off = check_utf8_piece(
      {checked_end_, static_cast<std::size_t>(until - checked_end_)});
  if (!cut_off) {
    fail(
        RunError::with_message(RunErrorKind::InvalidData, kInvalidUtf8Message));
    return false;
  }
  checked_end_ = until - *cut_off;
  return true;
}

bool LineStream::read_more() {
  if (at_end_) return false;
  const bool full = end_ == buffer_ + capacity_;
  const bool grown_and_free =
      capacity_ > base_capacity_ &&
      static_cast<std::size_t>(end_ - next_) < base_capacity_;
  if ((full || grown_and_free) && !make_room()) return false;
  const Result<std::size_t> got = source_.read(
      {end_, static_cast<std::size_t>(buffer_ + capacity_ - end_)});
  if (!got) {
    fail(got.error());
    return false;
  }
  if (*got == 0) {
    at_end_ = true;
    // What is left unchecked must hold whole characters.
    if (check_up_to(end_) && checked_end_ != end_) {
      fail(RunError::with_message(RunErrorKind::InvalidData,
                                  kInvalidUtf8Message));
    }
    return false;
  }
  end_ += *got;
  return true;
}

void LineStream::find_line_feed() {
  void* const found =
      std::memchr(scanned_, '\n', static_cast<std::size_t>(end_ - scanned_));
  if (found != nullptr) {
    line_feed_ = static_cast<char*>(found);
  } else {
    scanned_ = end_;
  }
}

bool LineStream::has_line() {
  line_feed_ = nullptr;
  if (scanned_ < next_) scanned_ = next_;  // lines taken by the caller
  if (failure_) return false;
  return next_ != end_ || read_more();
}

LineWindow LineStream::window(std::size_t want) {
  want = std::min(want, kMaxWindow);
  for (;;) {
    if (line_feed_ == nullptr) find_line_feed();
    if (line_feed_ != nullptr) {
      // Checked up to its line feed, no further: the reader's fast path
      // takes the uid lines after it unchecked, as the ASCII they are.
      if (!check_up_to(line_feed_ + 1)) return {{}, true};
      char* stop = line_feed_;
      if (stop != next_ && stop[-1] == '\r') --stop;
      return {{next_, static_cast<std::size_t>(stop - next_)}, true};
    }
    if (at_end_) {
      // The last line, without a line feed, all checked: a carriage return
      // at its end stays. After a failure nothing is left.
      return {{next_, static_cast<std::size_t>(end_ - next_)}, true};
    }
    if (!check_up_to(end_)) return {{}, true};
    // Only whole characters, and not a carriage return that the next read
    // may show to stand before a line feed.
    char* known = checked_end_;
    if (known == end_ && known != next_ && known[-1] == '\r') --known;
    if (static_cast<std::size_t>(known - next_) >= want) {
      return {{next_, static_cast<std::size_t>(known - next_)}, false};
    }
    static_cast<void>(read_more());  // at the end or failed: at_end_ says
  }
}

void LineStream::skip_line() {
  for (;;) {
    if (line_feed_ == nullptr) find_line_feed();
    if (line_feed_ != nullptr) {
      if (check_up_to(line_feed_ + 1)) next_ = scanned_ = line_feed_ + 1;
      line_feed_ = nullptr;
      return;
    }
    // The whole buffer is this line's: checked and let go, but for the
    // start of a character that the next read completes.
    if (!check_up_to(end_)) return;
    next_ = scanned_ = checked_end_;
    if (!read_more()) {
      next_ = scanned_ = end_;
      return;
    }
  }
}

Status LineStream::finish() {
  // What is left is not looked at, only checked.
  line_feed_ = nullptr;
  while (!failure_ && check_up_to(end_)) {
    next_ = scanned_ = checked_end_;
    if (!read_more()) break;
  }
  if (failure_) return std::unexpected(*failure_);
  return {};
}

}  // namespace uidlist
