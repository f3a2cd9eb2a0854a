// Reading a whole file and writing to an open one: the file access that the
// reader's driver and the rewrite share.
#pragma once

#include <string>
#include <string_view>

#include "platform/file_system.h"
#include "text_buffer.h"
#include "uidlist_types.h"

namespace uidlist {

// The whole content of the open file, as bytes. Fails with the operating
// system's error, or Kind(OutOfMemory).
[[nodiscard]] Result<TextBuffer> read_whole_file(FileHandle file);

}  // namespace uidlist
