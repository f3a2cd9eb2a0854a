#include "display_form.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "utf8.h"

namespace uidlist {
namespace {

struct CodePointRange {
  std::uint32_t first;
  std::uint32_t last;
};

constexpr CodePointRange kEscapedRanges[] = {
#include "escaped_code_points.inc"
};

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

void append_unicode_escape(std::string& out, char32_t code_point) {
  char digits[8];
  int count = 0;
  // Runs at least once, so zero still gives a digit. Digits come out lowest first and are appended
  // in reverse: 0x200B is stored as b, 0, 0, 2 and written as 200b.
  do {
    digits[count++] = kHexLower[code_point & 0xF];
    code_point >>= 4;
  } while (code_point != 0);
  out += "\\u{";
  while (count > 0) out += digits[--count];
  out += '}';
}

void append_byte_escape(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHexUpper[byte >> 4];
  out += kHexUpper[byte & 0xF];
}

void append_character(std::string& out, char32_t code_point,
                      std::string_view encoded) {
  // Backslash and quote must be caught here, since needs_unicode_escape() passes all printable
  // ASCII.
  switch (code_point) {
    case '\\': out += "\\\\"; return;
    case '"': out += "\\\""; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\0': out += "\\0"; return;
    default: break;
  }
  if (needs_unicode_escape(code_point)) {
    append_unicode_escape(out, code_point);
  } else {
    out += encoded;
  }
}

}  // namespace

bool needs_unicode_escape(char32_t code_point) {
  if (code_point >= 0x20 && code_point < 0x7F) return false;
  // Finds the first range starting after the code point, so only the one before can hold it; this
  // needs the table sorted and without overlaps. With ranges 5-9 and 20-30, 12 lands on the
  // second, and 9 < 12 gives false.
  const auto* it = std::upper_bound(
      std::begin(kEscapedRanges), std::end(kEscapedRanges), code_point,
      [](char32_t c, const CodePointRange& range) { return c < range.first; });
  return it != std::begin(kEscapedRanges) && code_point <= std::prev(it)->last;
}

std::string quoted_display_form(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  out += '"';
  while (!bytes.empty()) {
    char32_t code_point;
    std::size_t length = decode_utf8(bytes, code_point);
    if (length == 0) {
      append_byte_escape(out, static_cast<unsigned char>(bytes.front()));
      length = 1;
    } else {
      append_character(out, code_point, bytes.substr(0, length));
    }
    bytes.remove_prefix(length);
  }
  out += '"';
  return out;
}

}  // namespace uidlist
