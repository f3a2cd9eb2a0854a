#include "buffered_writer.h"

namespace uidlist {

Status BufferedWriter::flush() {
  if (error_) return flush_error();
  const Status written =
      write_all(file_, std::string_view(buffer_.get(), used_));
  used_ = 0;
  if (!written) error_ = written.error();
  return written;
}

}  // namespace uidlist
