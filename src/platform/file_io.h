// Reading a whole file and writing to an open one: the file access that the
// reader's driver and the rewrite share.
#pragma once

#include <string>
#include <string_view>

#include "text_buffer.h"
#include "uidlist_types.h"

namespace uidlist {

#if defined(_WIN32)
using FileHandle = void*;  // a Windows HANDLE
#else
using FileHandle = int;  // a file descriptor
#endif

// The whole content of the file at `path`, as bytes. Fails with the
// operating system's error, or Kind(OutOfMemory).
[[nodiscard]] Result<TextBuffer> read_whole_file(const std::string& path);

// Writes all of `data`: the rest after a partial write, again after an
// interrupted one; a write accepted with zero bytes is the WriteZero error.
[[nodiscard]] Status write_all(FileHandle file, std::string_view data);

}  // namespace uidlist
