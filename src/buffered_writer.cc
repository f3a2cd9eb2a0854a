#include "buffered_writer.h"

#include <new>

#include "platform/process.h"

namespace uidlist {

Status write_all(FileSystem& system, FileHandle file, std::string_view data,
                 std::optional<std::uint64_t> offset) {
  for (std::uint64_t done = 0; !data.empty();) {
    const Result<std::size_t> written =
        offset ? system.write_at(file, *offset + done, data)
               : system.write(file, data);
    if (!written) return std::unexpected(written.error());
    if (*written == 0) {
      return std::unexpected(
          RunError::with_message(RunErrorKind::WriteZero, kWriteZeroMessage));
    }
    data.remove_prefix(*written);
    done += *written;
    // A signal cuts a write to a pipe short once part of it is in; the
    // rest would wait for a reader that may never read again.
    if (!data.empty() && pending_interruption() != 0) {
      return std::unexpected(interrupted_error());
    }
  }
  return {};
}

BufferedWriter::BufferedWriter(FileSystem& system, FileHandle file)
    : system_(system),
      file_(file),
      buffer_(new (std::nothrow) char[kCapacity]) {
  if (!buffer_) error_ = RunError::from_kind(RunErrorKind::OutOfMemory);
}

Status BufferedWriter::flush() {
  if (error_) return flush_error();
  if (pending_interruption() != 0) {
    error_ = interrupted_error();
    return flush_error();
  }
  const std::string_view data(buffer_.get(), used_);
  if (Status written = write_all(system_, file_, data); !written) {
    error_ = written.error();
    return written;
  }
  if (used_ >= kCapacity / 2) {
    // A whole buffer, in the middle of a long content: the disk can start
    // on it while the rest is made.
    system_.start_write_back(file_, offset_, used_);
  }
  offset_ += used_;
  used_ = 0;
  return {};
}

}  // namespace uidlist
