#include "buffered_writer.h"

#include <new>

#include "platform/process.h"

namespace uidlist {

Status write_all(FileSystem& system, FileHandle file, std::string_view data) {
  while (!data.empty()) {
    const Result<std::size_t> written = system.write(file, data);
    if (!written) return std::unexpected(written.error());
    if (*written == 0) {
      return std::unexpected(
          RunError::with_message(RunErrorKind::WriteZero, kWriteZeroMessage));
    }
    data.remove_prefix(*written);
  }
  return {};
}

BufferedWriter::BufferedWriter(FileSystem& system, FileHandle file)
    : system_(system),
      file_(file),
      buffer_(new (std::nothrow) char[kCapacity]) {
  // Without its buffer the writer fails its first room() instead.
  if (!buffer_) {
    error_ = RunError::from_kind(RunErrorKind::OutOfMemory);
    used_ = kCapacity + 1;
  }
}

Status BufferedWriter::flush() {
  if (!buffer_) return flush_error();
  if (pending_interruption() != 0) {
    error_ = RunError::from_kind(RunErrorKind::Interrupted);
    return flush_error();
  }
  const Status written =
      write_all(system_, file_, std::string_view(buffer_.get(), used_));
  used_ = 0;
  if (!written) error_ = written.error();
  return written;
}

}  // namespace uidlist
