/*
 * Reads and rewinds the list through a borrowed handle, with failures taken from GetLastError.
 */
#include <windows.h>

#include <algorithm>

#include "platform/file_io.h"

namespace uidlist {
namespace {

constexpr DWORD kLargestRead = 1u << 30;

RunError last_error() {
  return RunError::from_os_code(static_cast<int>(::GetLastError()));
}

}  // namespace

Result<std::size_t> InputFile::read(std::span<char> into) {
  // The minimum is taken before narrowing: a 4 GiB span cast directly to DWORD would become 0 and
  // look like the end.
  const DWORD wanted =
      static_cast<DWORD>(std::min<std::size_t>(into.size(), kLargestRead));
  DWORD got = 0;
  if (!::ReadFile(handle_, into.data(), wanted, &got, nullptr)) {
    // ReadFile reports a pipe whose writer has closed as an error.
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

}  // namespace uidlist
