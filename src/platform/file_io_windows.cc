#include <windows.h>

#include <algorithm>

#include "platform/file_io.h"
#include "platform/windows_text.h"

namespace uidlist {
namespace {

constexpr DWORD kLargestRead = 1u << 30;

RunError last_error() {
  return RunError::from_os_code(static_cast<int>(::GetLastError()));
}

// Whether the rewrite will replace the list by a new file and leave the old
// one readable until then. A file that is not on a disk, or has more than
// one name, it writes in place, emptying it first; those are read once,
// their uids kept.
bool rewrite_leaves_list_readable(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  return ::GetFileType(file) == FILE_TYPE_DISK &&
         ::GetFileInformationByHandle(file, &info) && info.nNumberOfLinks == 1;
}

}  // namespace

Result<InputFile> open_list_for_reading(const std::string& path) {
  // Others may go on reading, writing, renaming or deleting the file.
  const HANDLE file =
      ::CreateFileW(utf8_to_wide(path).c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  return InputFile(file, rewrite_leaves_list_readable(file));
}

InputFile::InputFile(InputFile&& other) noexcept
    : handle_(other.handle_), rereadable_(other.rereadable_) {
  other.handle_ = INVALID_HANDLE_VALUE;
}

void InputFile::close() {
  if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
}

Result<std::size_t> InputFile::read(std::span<char> into) {
  const DWORD wanted =
      static_cast<DWORD>(std::min<std::size_t>(into.size(), kLargestRead));
  DWORD got = 0;
  if (!::ReadFile(handle_, into.data(), wanted, &got, nullptr)) {
    if (::GetLastError() == ERROR_BROKEN_PIPE) return 0;  // the pipe's end
    return std::unexpected(last_error());
  }
  return got;
}

Status InputFile::rewind() {
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(handle_, start, nullptr, FILE_BEGIN)) {
    return std::unexpected(last_error());
  }
  return {};
}

// Windows writes back on its own; there is nothing to ask for.
void start_write_back(FileHandle, std::uint64_t, std::size_t) {}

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
