// The display form of a path (and of any quoted text in a message): the text
// between double quotes, with backslashes, quotes and unprintable characters
// escaped.
#pragma once

#include <string>
#include <string_view>

namespace uidlist {

// True for the code points written as \u{...}: General_Category Cc, Cf, Cs,
// Co, Cn, Zl, Zp or Zs (the space excepted), or Grapheme_Extend.
[[nodiscard]] bool needs_unicode_escape(char32_t code_point);

// `bytes` between double quotes, escaped. Bytes that are not part of
// well-formed UTF-8 (a path on Linux may hold any bytes) are shown as \xHH.
[[nodiscard]] std::string quoted_display_form(std::string_view bytes);

}  // namespace uidlist
