#include "list_reader.h"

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

// The trimmed value of the next header line, or the line's format fault.
std::expected<std::string_view, ReadFault> header_value(LineStream& lines,
                                                        const HeaderLine& h) {
  const std::optional<std::string_view> line = lines.next_line();
  if (!line || !line->starts_with(h.prefix)) {
    return std::unexpected(FormatFault{h.missing_message});
  }
  return trim_space(line->substr(h.prefix.size()));
}

std::expected<std::uint32_t, ReadFault> read_decimal_header(
    LineStream& lines, const HeaderLine& h) {
  const auto value = header_value(lines, h);
  if (!value) return std::unexpected(value.error());
  const auto number = parse_u32_decimal(*value);
  if (!number)
    return std::unexpected(value_fault(h.bad_value_message, number.error()));
  return *number;
}

std::expected<Uid128, ReadFault> read_hash_header(LineStream& lines) {
  const auto value = header_value(lines, kHashLine);
  if (!value) return std::unexpected(value.error());
  // A value shorter than a whole hash is never read as a shorter one.
  if (value->empty()) {
    return std::unexpected(
        value_fault(kHashLine.bad_value_message, ParseIntErrorKind::Empty));
  }
  if (value->size() < kUidTextLength) {
    return std::unexpected(value_fault(kHashLine.bad_value_message,
                                       ParseIntErrorKind::InvalidDigit));
  }
  const auto hash = decode_uid(*value);
  if (!hash) {
    return std::unexpected(
        value_fault(kHashLine.bad_value_message, hash.error()));
  }
  return *hash;
}

}  // namespace

std::string_view trim_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n =
        is_ascii_space(static_cast<unsigned char>(text.front()))
            ? 1
            : leading_unicode_space(text);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  while (const std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

std::expected<std::uint32_t, ParseIntErrorKind> parse_u32_decimal(
    std::string_view text) {
  if (text.empty()) return std::unexpected(ParseIntErrorKind::Empty);
  if (text == "+" || text == "-") {
    return std::unexpected(ParseIntErrorKind::InvalidDigit);
  }
  if (text.front() == '+') text.remove_prefix(1);
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::unexpected(ParseIntErrorKind::InvalidDigit);
    }
    const auto digit = static_cast<std::uint32_t>(c - '0');
    if (value > (kMaxU32 - digit) / 10) {
      return std::unexpected(ParseIntErrorKind::PosOverflow);
    }
    value = value * 10 + digit;
  }
  return value;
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
  const std::optional<std::string_view> line = lines.next_line();
  if (!line) return std::unexpected(FormatFault{kCountIncorrect});
  const std::string_view text = trim_space(*line);
  if (text.size() != kUidTextLength) {
    return std::unexpected(FormatFault{kMalformed});
  }
  const auto uid = decode_uid(text);
  if (!uid) return std::unexpected(value_fault(kBadUidMessage, uid.error()));
  return *uid;
}

}  // namespace uidlist
