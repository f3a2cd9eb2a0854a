// Windows system error codes: their kinds come from the fixed table, their
// text from the system.
#include <windows.h>

#include "platform/os_error.h"
#include "platform/windows_error_kinds.h"
#include "platform/windows_text.h"

namespace uidlist {

// Looks up the kind of a system code in a table and asks the system for its text, which is
// converted to UTF-8 and trimmed.
RunErrorKind os_error_kind(int code) {
  return windows_error_kind(static_cast<std::uint32_t>(code));
}

std::string os_error_text(int code) {
  wchar_t* buffer = nullptr;
  // The system allocates the text and stores its address in `buffer`, hence the cast; inserts such
  // as %1 stay unexpanded, as no arguments are passed.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer),
      0, nullptr);
  std::string text = length == 0
                         ? "Unknown error " + std::to_string(code)
                         : wide_to_utf8(std::wstring_view(buffer, length));
  ::LocalFree(buffer);
  // System messages usually end in "\r\n", which would break a line they are quoted in.
  while (!text.empty() &&
         (text.back() == ' ' || (text.back() >= '\t' && text.back() <= '\r'))) {
    text.pop_back();
  }
  return text;
}

}  // namespace uidlist
