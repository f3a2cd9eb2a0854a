#include <windows.h>

#include <algorithm>

#include "platform/file_io.h"

namespace uidlist {
namespace {

constexpr DWORD kLargestRead = DWORD{1} << 30;

RunError last_error() {
  return RunError::from_os_code(static_cast<int>(::GetLastError()));
}

RunError out_of_memory() {
  return RunError::from_kind(RunErrorKind::OutOfMemory);
}

}  // namespace

Result<TextBuffer> read_whole_file(FileHandle file) {
  // The size is only a hint: a pipe reports none and a file can grow.
  LARGE_INTEGER size{};
  const std::size_t size_hint = ::GetFileType(file) == FILE_TYPE_DISK &&
                                        ::GetFileSizeEx(file, &size) &&
                                        size.QuadPart > 0
                                    ? static_cast<std::size_t>(size.QuadPart)
                                    : 0;
  TextBuffer content;
  for (;;) {
    if (!content.make_room_to_read(size_hint)) {
      return std::unexpected(out_of_memory());
    }
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(
        content.capacity() - content.size(), kLargestRead));
    DWORD got = 0;
    if (!::ReadFile(file, content.data() + content.size(), wanted, &got,
                    nullptr)) {
      if (::GetLastError() == ERROR_BROKEN_PIPE) return content;  // pipe's end
      return std::unexpected(last_error());
    }
    if (got == 0) return content;
    content.set_size(content.size() + got);
  }
}

}  // namespace uidlist
