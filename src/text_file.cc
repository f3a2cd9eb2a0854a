/*
 * Validates only after a successful read, over the complete content, so a failed read returns its
 * own error unchanged.
 */
#include "text_file.h"

#include "platform/file_io.h"
#include "utf8.h"

namespace uidlist {

Result<TextBuffer> read_text_file(FileHandle file) {
  Result<TextBuffer> content = read_whole_file(file);
  if (content && !is_valid_utf8(content->view())) {
    return std::unexpected(
        RunError::with_message(RunErrorKind::InvalidData, kInvalidUtf8Message));
  }
  return content;
}

}  // namespace uidlist
