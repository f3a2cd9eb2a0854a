#include "list_reader.h"

#include <algorithm>

#include "utf8.h"

namespace uidlist {
namespace {

constexpr std::uint32_t kMaxU32 = 0xFFFFFFFF;

[[nodiscard]] ReadFault value_fault(
    std::string_view message, ParseIntErrorKind kind,
    std::source_location where = std::source_location::current()) {
  return ValueFault{message, kind, where};
}

bool is_ascii_space(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Length of the non-ASCII White_Space character that `t` starts with, or 0.
// Valid UTF-8 is assumed, so the lead byte decides the length.
std::size_t leading_unicode_space(std::string_view t) {
  const auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(t[i]);
  };
  if (t.size() >= 2 && byte(0) == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0))
    return 2;  // U+0085, U+00A0
  if (t.size() < 3) return 0;
  const unsigned char b0 = byte(0), b1 = byte(1), b2 = byte(2);
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
  if (b0 == 0xE2 && b1 == 0x80 &&
      (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the White_Space character that `t` ends with, or 0.
std::size_t trailing_space(std::string_view t) {
  if (t.empty()) return 0;
  if (is_ascii_space(static_cast<unsigned char>(t.back()))) return 1;
  // In valid UTF-8 a lead byte cannot be a continuation byte, so a lead
  // byte two or three from the end starts the last character.
  if (t.size() >= 2 && leading_unicode_space(t.substr(t.size() - 2)) == 2)
    return 2;
  if (t.size() >= 3 && leading_unicode_space(t.substr(t.size() - 3)) == 3)
    return 3;
  return 0;
}

// The longest White_Space character, and of any character, in bytes.
constexpr std::size_t kLongestSpace = 3;
constexpr std::size_t kLongestCharacter = 4;

// Moves past the White_Space at the window of `lines`, however long.
void skip_space(LineStream& lines) {
  for (;;) {
    const LineWindow window = lines.window(kLongestSpace);
    const std::string_view bytes = window.bytes;
    // Inside the line each character is looked at with all its bytes.
    const std::size_t sure =
        window.to_line_end ? bytes.size() : bytes.size() - (kLongestSpace - 1);
    std::size_t at = 0;
    while (at < sure) {
      const std::size_t length = white_space_length(bytes.substr(at));
      if (length == 0) {
        lines.advance(at);
        return;
      }
      at += length;
    }
    lines.advance(at);
    if (window.to_line_end) return;
  }
}

// Whether the window of `lines` is at the end of its line.
bool at_line_end(LineStream& lines) { return lines.window(1).bytes.empty(); }

struct HeaderLine {
  std::string_view prefix;
  std::string_view missing_message;
  std::string_view bad_value_message;
};

constexpr HeaderLine kCountLine{"count:", "Expected count",
                                "Failed to parse count!"};
constexpr HeaderLine kVersionLine{"version:", "Expected version",
                                  "Failed to parse version!"};
constexpr HeaderLine kHashLine{"version_hash:", "Expected version_hash",
                               "Failed to parse version_hash!"};
constexpr std::string_view kBadUidMessage = "Failed to parse uid!";
constexpr std::string_view kCountIncorrect = "Count was incorrect";
constexpr std::string_view kMalformed = "File was malformed";

// Whether the next line starts with the prefix of `h`; if so the window
// of `lines` is past it.
bool starts_with_prefix(LineStream& lines, const HeaderLine& h) {
  if (!lines.has_line()) return false;
  if (!lines.window(h.prefix.size()).bytes.starts_with(h.prefix)) return false;
  lines.advance(h.prefix.size());
  return true;
}

// A decimal value with White_Space around it, read as it streams: each
// digit is added as it comes, so leading zeros of any number take no
// memory, and the first fault in reading order is the one named.
std::expected<std::uint32_t, ParseIntErrorKind> scan_decimal(
    LineStream& lines) {
  skip_space(lines);
  if (at_line_end(lines)) return std::unexpected(ParseIntErrorKind::Empty);
  if (lines.window(1).bytes.front() == '+') lines.advance(1);
  std::uint32_t value = 0;
  bool any_digit = false;
  for (;;) {
    const LineWindow window = lines.window(1);
    std::size_t at = 0;
    for (; at < window.bytes.size(); ++at) {
      const char c = window.bytes[at];
      if (c < '0' || c > '9') break;
      const auto digit = static_cast<std::uint32_t>(c - '0');
      if (value > (kMaxU32 - digit) / 10) {
        return std::unexpected(ParseIntErrorKind::PosOverflow);
      }
      value = value * 10 + digit;
    }
    lines.advance(at);
    any_digit = any_digit || at != 0;
    if (at != window.bytes.size() || window.to_line_end) break;
  }
  // No digits at all ("+" alone among them), or something after them that
  // is not the White_Space that ends the line.
  if (!any_digit) return std::unexpected(ParseIntErrorKind::InvalidDigit);
  skip_space(lines);
  if (!at_line_end(lines)) {
    return std::unexpected(ParseIntErrorKind::InvalidDigit);
  }
  return value;
}

std::expected<std::uint32_t, ReadFault> read_decimal_header(
    LineStream& lines, const HeaderLine& h) {
  if (!starts_with_prefix(lines, h)) {
    return std::unexpected(FormatFault{h.missing_message});
  }
  const auto number = scan_decimal(lines);
  if (!number)
    return std::unexpected(value_fault(h.bad_value_message, number.error()));
  lines.skip_line();
  return *number;
}

// Whether the rest of the line from the window of `lines` on, `window`,
// without the White_Space at its end, is shorter than a whole hash; the
// window is moved on as far as that needs.
bool shorter_than_a_hash(LineStream& lines, std::string_view window) {
  // Past the end of the last character that is not White_Space within the
  // first 32 bytes (the window holds the characters that start there).
  std::size_t at = 0;
  std::size_t value_end = 0;
  while (at < kUidTextLength) {
    const std::size_t space = white_space_length(window.substr(at));
    if (space != 0) {
      at += space;
      continue;
    }
    char32_t ignored;
    at += std::max<std::size_t>(decode_utf8(window.substr(at), ignored), 1);
    value_end = at;
  }
  if (value_end >= kUidTextLength) return false;
  lines.advance(at);
  skip_space(lines);
  return at_line_end(lines);
}

std::expected<Uid128, ReadFault> read_hash_header(LineStream& lines) {
  if (!starts_with_prefix(lines, kHashLine)) {
    return std::unexpected(FormatFault{kHashLine.missing_message});
  }
  skip_space(lines);
  const std::string_view value =
      lines.window(kUidTextLength + kLongestCharacter).bytes;
  // A value shorter than a whole hash is never read as a shorter one; what
  // follows the first 32 digits is not read at all.
  if (value.empty()) {
    return std::unexpected(
        value_fault(kHashLine.bad_value_message, ParseIntErrorKind::Empty));
  }
  std::expected<Uid128, ParseIntErrorKind> hash =
      std::unexpected(ParseIntErrorKind::InvalidDigit);
  if (value.size() >= kUidTextLength) hash = decode_uid(value);
  if (!hash &&
      (value.size() < kUidTextLength || shorter_than_a_hash(lines, value))) {
    return std::unexpected(value_fault(kHashLine.bad_value_message,
                                       ParseIntErrorKind::InvalidDigit));
  }
  if (!hash) {
    return std::unexpected(
        value_fault(kHashLine.bad_value_message, hash.error()));
  }
  lines.skip_line();
  return *hash;
}

}  // namespace

std::size_t white_space_length(std::string_view text) {
  if (text.empty()) return 0;
  if (is_ascii_space(static_cast<unsigned char>(text.front()))) return 1;
  return leading_unicode_space(text);
}

std::expected<ListHeader, ReadFault> read_list_header(LineStream& lines) {
  ListHeader header;
  const auto count = read_decimal_header(lines, kCountLine);
  if (!count) return std::unexpected(count.error());
  header.count = *count;
  const auto version = read_decimal_header(lines, kVersionLine);
  if (!version) return std::unexpected(version.error());
  header.version = *version;
  const auto hash = read_hash_header(lines);
  if (!hash) return std::unexpected(hash.error());
  header.version_hash = *hash;
  return header;
}

std::expected<Uid128, ReadFault> read_uid_line(LineStream& lines) {
  if (!lines.has_line()) return std::unexpected(FormatFault{kCountIncorrect});
  // The line once trimmed must be 32 bytes: the 32 after the White_Space
  // at its start, the last of them not White_Space, and nothing after them
  // but White_Space. A line far too long is told after its first bytes.
  skip_space(lines);
  const std::string_view window = lines.window(kUidTextLength).bytes;
  if (window.size() < kUidTextLength ||
      trailing_space(window.substr(0, kUidTextLength)) != 0) {
    return std::unexpected(FormatFault{kMalformed});
  }
  char text[kUidTextLength];
  window.copy(text, kUidTextLength);
  lines.advance(kUidTextLength);
  skip_space(lines);
  if (!at_line_end(lines)) return std::unexpected(FormatFault{kMalformed});
  lines.skip_line();
  const auto uid = decode_uid({text, kUidTextLength});
  if (!uid) return std::unexpected(value_fault(kBadUidMessage, uid.error()));
  return *uid;
}

}  // namespace uidlist
