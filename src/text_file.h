// Reading a list file whole, as well-formed UTF-8 text.
#pragma once

#include <string>

#include "platform/file_system.h"
#include "text_buffer.h"
#include "uidlist_types.h"

namespace uidlist {

// The whole content of the open file. Fails with the operating system's
// error, Kind(OutOfMemory), or the constant-message error for content that
// is not well-formed UTF-8.
[[nodiscard]] Result<TextBuffer> read_text_file(FileHandle file);

}  // namespace uidlist
