#include "buffered_writer.h"

#include <new>
#include <utility>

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

Status write_out(FileSystem& system, FileHandle file, std::string_view data,
                 std::uint64_t offset) {
  Status written = write_all(system, file, data);
  if (written && data.size() >= BufferedWriter::kCapacity / 2) {
    // A whole buffer, in the middle of a long content: the disk can start
    // on it while the rest is made.
    system.start_write_back(file, offset, data.size());
  }
  return written;
}

BufferedWriter::BufferedWriter(FileSystem& system, FileHandle file,
                               Behind behind)
    : system_(system),
      file_(file),
      buffer_(new (std::nothrow) char[kCapacity]),
      behind_(behind) {
  if (!buffer_) error_ = RunError::from_kind(RunErrorKind::OutOfMemory);
}

bool BufferedWriter::fail_if_interrupted() {
  if (pending_interruption() == 0) return false;
  error_ = RunError::from_kind(RunErrorKind::Interrupted);
  return true;
}

// Waits for the write behind; false, with its error kept, when it failed.
bool BufferedWriter::finish_behind() {
  if (!writing_) return true;
  const Status done = writing_->finish();
  if (!done) error_ = done.error();
  return done.has_value();
}

// The second buffer and the thread, had the first time a buffer is full. A
// writer that cannot have them writes by itself from then on.
bool BufferedWriter::ready_to_write_behind() {
  if (writing_) return true;
  if (behind_ == Behind::Never) return false;
  behind_ = Behind::Never;  // tried once; from here on writing_ tells
  spare_.reset(new (std::nothrow) char[kCapacity]);
  if (spare_) writing_ = WriteBehind::create(system_, file_);
  if (!writing_) spare_.reset();
  return writing_ != nullptr;
}

bool BufferedWriter::hand_over() {
  if (!ready_to_write_behind()) return flush().has_value();
  if (fail_if_interrupted() || !finish_behind()) return false;
  writing_->start(std::string_view(buffer_.get(), used_), offset_);
  std::swap(buffer_, spare_);
  offset_ += used_;
  used_ = 0;
  return true;
}

Status BufferedWriter::flush() {
  if (error_) return flush_error();
  if (fail_if_interrupted() || !finish_behind()) return flush_error();
  const Status written = write_out(
      system_, file_, std::string_view(buffer_.get(), used_), offset_);
  if (!written) error_ = written.error();
  offset_ += used_;
  used_ = 0;
  return written;
}

}  // namespace uidlist
