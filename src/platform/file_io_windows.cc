#include <windows.h>

#include <algorithm>

#include "platform/file_io.h"
#include "platform/windows_handle.h"
#include "platform/windows_text.h"

namespace uidlist {
namespace {

constexpr DWORD kLargestRead = 1u << 30;

RunError last_error() {
  return RunError::from_os_code(static_cast<int>(::GetLastError()));
}

RunError out_of_memory() {
  return RunError::from_kind(RunErrorKind::OutOfMemory);
}

}  // namespace

Result<TextBuffer> read_whole_file(const std::string& path) {
  // Others may go on reading, writing, renaming or deleting the file.
  const WindowsHandle file(
      ::CreateFileW(utf8_to_wide(path).c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return std::unexpected(last_error());
  LARGE_INTEGER size{};
  const std::size_t size_hint =
      ::GetFileSizeEx(file.get(), &size) && size.QuadPart > 0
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
    if (!::ReadFile(file.get(), content.data() + content.size(), wanted, &got,
                    nullptr)) {
      if (::GetLastError() == ERROR_BROKEN_PIPE) return content;  // pipe's end
      return std::unexpected(last_error());
    }
    if (got == 0) return content;
    content.set_size(content.size() + got);
  }
}

Status write_all(FileHandle file, std::string_view data) {
  while (!data.empty()) {
    const DWORD wanted =
        static_cast<DWORD>(std::min<std::size_t>(data.size(), kLargestRead));
    DWORD written = 0;
    if (!::WriteFile(file, data.data(), wanted, &written, nullptr)) {
      return std::unexpected(last_error());
    }
    if (written == 0) {
      return std::unexpected(
          RunError::with_message(RunErrorKind::WriteZero, kWriteZeroMessage));
    }
    data.remove_prefix(written);
  }
  return {};
}

}  // namespace uidlist
