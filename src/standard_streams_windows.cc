#include <windows.h>

#include "standard_streams.h"
#include "windows_text.h"

namespace uidlist {
namespace {

HANDLE handle_of(Stream stream) {
  return ::GetStdHandle(stream == Stream::Out ? STD_OUTPUT_HANDLE
                                              : STD_ERROR_HANDLE);
}

// A real console takes UTF-16, so that every character shows as it is.
StreamWrite write_to_console(HANDLE console, std::string_view bytes) {
  const std::wstring wide = utf8_to_wide(bytes);
  std::wstring_view rest = wide;
  while (!rest.empty()) {
    DWORD written = 0;
    if (!::WriteConsoleW(console, rest.data(), static_cast<DWORD>(rest.size()),
                         &written, nullptr)) {
      return {StreamWrite::Outcome::Failed, static_cast<int>(::GetLastError())};
    }
    if (written == 0) return {StreamWrite::Outcome::WroteZero};
    rest.remove_prefix(written);
  }
  return {StreamWrite::Outcome::Written};
}

}  // namespace

StreamWrite write_to_stream(Stream stream, std::string_view bytes) {
  const HANDLE handle = handle_of(stream);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    return {StreamWrite::Outcome::NoSuchStream};
  }
  DWORD mode = 0;
  if (::GetConsoleMode(handle, &mode)) return write_to_console(handle, bytes);
  // Files and pipes get the bytes as they are: no CR LF translation.
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()),
                     &written, nullptr)) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_INVALID_HANDLE)
        return {StreamWrite::Outcome::NoSuchStream};
      return {StreamWrite::Outcome::Failed, static_cast<int>(code)};
    }
    if (written == 0) return {StreamWrite::Outcome::WroteZero};
    bytes.remove_prefix(written);
  }
  return {StreamWrite::Outcome::Written};
}

// Windows hands a process its standard handles, or none; a file opened
// later never takes their place, and a broken pipe is an error of the
// write, not a signal.
void prepare_standard_streams() {}

}  // namespace uidlist
