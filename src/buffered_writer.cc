#include "buffered_writer.h"

namespace uidlist {

Status BufferedWriter::flush() {
  if (error_) return flush_error();
  const Status written =
      write_all(file_, std::string_view(buffer_.get(), used_));
  if (!written) {
    error_ = written.error();
  } else if (used_ >= kCapacity / 2) {
    // A whole buffer, in the middle of a long content: the disk can start
    // on it while the rest is made.
    start_write_back(file_, offset_, used_);
  }
  offset_ += used_;
  used_ = 0;
  return written;
}

}  // namespace uidlist
