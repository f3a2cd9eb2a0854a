/*
 * Converts between UTF-16 and UTF-8 by hand, one code point at a time, without the system's
 * conversion calls. Both directions let a lone surrogate through as an ordinary three-byte value,
 * which is what makes the round trip exact. Neither reports an error.
 */
#include "platform/windows_text.h"

#include <cstdint>

namespace uidlist {

std::string wide_to_utf8(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    std::uint32_t c = static_cast<std::uint16_t>(wide[i]);
    // A high surrogate joins the unit after it only when that is a low one: D83D DE00 gives 10000
    // + F400 + 200 = 1F600 (hex). Otherwise it stays as it is, and D800 alone becomes ED A0 80.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size()) {
      const std::uint32_t low = static_cast<std::uint16_t>(wide[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::wstring utf8_to_wide(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(text[i]));
  };
  // The lead byte picks the length, and each branch also needs that many bytes left. A sequence
  // cut short at the end fails the longer branches too and becomes U+FFFD, one byte at a time, so
  // nothing is read past the end.
  for (std::size_t i = 0; i < text.size();) {
    const std::uint32_t b0 = byte(i);
    std::uint32_t c;
    std::size_t length;
    if (b0 < 0x80) {
      c = b0, length = 1;
    } else if (b0 < 0xE0 && i + 1 < text.size()) {
      c = ((b0 & 0x1F) << 6) | (byte(i + 1) & 0x3F), length = 2;
    } else if (b0 < 0xF0 && i + 2 < text.size()) {
      c = ((b0 & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) |
          (byte(i + 2) & 0x3F);
      length = 3;
    } else if (i + 3 < text.size()) {
      c = ((b0 & 0x07) << 18) | ((byte(i + 1) & 0x3F) << 12) |
          ((byte(i + 2) & 0x3F) << 6) | (byte(i + 3) & 0x3F);
      length = 4;
    } else {
      c = 0xFFFD, length = 1;  // not from wide_to_utf8: cannot be a path
    }
    // Splits what lies above 10000 (hex) into two halves of ten bits: 1F600 leaves F600, which
    // gives D83D and DE00.
    if (c >= 0x10000) {
      out += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<wchar_t>(c);
    }
    i += length;
  }
  return out;
}

}  // namespace uidlist
