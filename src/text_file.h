// Reading a list file whole, as well-formed UTF-8 text.
#pragma once

#include <string>

#include "text_buffer.h"
#include "uidlist_types.h"

namespace uidlist {

// The whole content of the file at `path`. Fails with the operating
// system's error, Kind(OutOfMemory), or the constant-message error for
// content that is not well-formed UTF-8.
[[nodiscard]] Result<TextBuffer> read_text_file(const std::string& path);

}  // namespace uidlist
