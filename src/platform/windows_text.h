// Conversions between UTF-8 and the UTF-16 of the Windows API.
#pragma once

#include <string>
#include <string_view>

namespace uidlist {

// UTF-16 to UTF-8. An unpaired surrogate is kept, encoded as three bytes
// the way a paired one never is (as WTF-8 does), so a path that holds one
// comes back exactly from utf8_to_wide.
[[nodiscard]] std::string wide_to_utf8(std::wstring_view wide);

// The inverse of wide_to_utf8.
[[nodiscard]] std::wstring utf8_to_wide(std::string_view text);

}  // namespace uidlist
