#include "list_reader.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "plain_hex.h"
#include "set_hash_folder.h"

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

// Length of the non-ASCII White_Space character that `text` starts with, or
// 0. Valid UTF-8 is assumed, so the lead byte decides the length.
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

// Length of the White_Space character that `text` ends with, or 0.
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

// One group: two hexadecimal digits, or "+" and one digit.
std::expected<std::uint8_t, ParseIntErrorKind> decode_group(unsigned char hi,
                                                            unsigned char lo) {
  const int low = hex_digit_value(lo);
  if (low < 0) return std::unexpected(ParseIntErrorKind::InvalidDigit);
  if (hi == '+') return static_cast<std::uint8_t>(low);
  const int high = hex_digit_value(hi);
  if (high < 0) return std::unexpected(ParseIntErrorKind::InvalidDigit);
  return static_cast<std::uint8_t>(high * 16 + low);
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
constexpr std::size_t kHexTextLength = 32;

// The trimmed value of the next header line, or the line's format fault.
std::expected<std::string_view, ReadFault> header_value(LineSplitter& lines,
                                                        const HeaderLine& h) {
  const std::optional<std::string_view> line = lines.next();
  if (!line || !line->starts_with(h.prefix)) {
    return std::unexpected(FormatFault{h.missing_message});
  }
  return trim_space(line->substr(h.prefix.size()));
}

std::expected<std::uint32_t, ReadFault> read_decimal_header(
    LineSplitter& lines, const HeaderLine& h) {
  const auto value = header_value(lines, h);
  if (!value) return std::unexpected(value.error());
  const auto number = parse_u32_decimal(*value);
  if (!number)
    return std::unexpected(value_fault(h.bad_value_message, number.error()));
  return *number;
}

std::expected<Uid128, ReadFault> read_hash_header(LineSplitter& lines) {
  const auto value = header_value(lines, kHashLine);
  if (!value) return std::unexpected(value.error());
  // A value shorter than a whole hash is never read as a shorter one.
  if (value->empty()) {
    return std::unexpected(
        value_fault(kHashLine.bad_value_message, ParseIntErrorKind::Empty));
  }
  if (value->size() < kHexTextLength) {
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

std::expected<Uid128, ReadFault> read_uid_line(LineSplitter& lines) {
  const std::optional<std::string_view> line = lines.next();
  if (!line) return std::unexpected(FormatFault{kCountIncorrect});
  const std::string_view text = trim_space(*line);
  if (text.size() != kHexTextLength) {
    return std::unexpected(FormatFault{kMalformed});
  }
  const auto uid = decode_uid(text);
  if (!uid) return std::unexpected(value_fault(kBadUidMessage, uid.error()));
  return *uid;
}

// A uid line in the form the tool writes, 32 plain digits and LF or CR LF,
// read without looking for the line's end. Reads nothing when the next line
// is not of that form; the general path then reads it.
std::optional<Uid128> read_plain_uid_line(LineSplitter& lines) {
  const std::string_view rest = lines.rest();
  std::size_t line_size;
  if (rest.size() > kHexTextLength && rest[kHexTextLength] == '\n') {
    line_size = kHexTextLength + 1;
  } else if (rest.size() > kHexTextLength + 1 && rest[kHexTextLength] == '\r' &&
             rest[kHexTextLength + 1] == '\n') {
    line_size = kHexTextLength + 2;
  } else {
    return std::nullopt;
  }
  const std::optional<Uid128> uid = decode_plain_digits(rest.data());
  if (uid) lines.skip(line_size);
  return uid;
}

// Reads the whole list, handing each uid to `on_uid` as it is decoded.
template <typename OnUid>
std::expected<ListFile, ReadFault> read_list(std::string_view text,
                                             OnUid&& on_uid) {
  LineSplitter lines = split_lines(text);
  ListFile list;
  const auto count = read_decimal_header(lines, kCountLine);
  if (!count) return std::unexpected(count.error());
  list.count = *count;
  const auto version = read_decimal_header(lines, kVersionLine);
  if (!version) return std::unexpected(version.error());
  list.version = *version;
  const auto hash = read_hash_header(lines);
  if (!hash) return std::unexpected(hash.error());
  list.version_hash = *hash;
  // Every uid line takes at least 32 bytes, so this bounds the room that a
  // count, however large, can claim; and the sequence is never copied as it
  // grows.
  list.uids.reserve(std::min<std::size_t>(
      list.count, lines.rest().size() / kHexTextLength + 1));
  for (std::uint32_t k = 0; k < list.count; ++k) {
    std::optional<Uid128> plain = read_plain_uid_line(lines);
    if (!plain) {
      const auto uid = read_uid_line(lines);
      if (!uid) return std::unexpected(uid.error());
      plain = *uid;
    }
    list.uids.push_back(*plain);
    on_uid(*plain);
  }
  return list;
}

}  // namespace

std::optional<std::string_view> LineSplitter::next() {
  if (rest_.empty()) return std::nullopt;
  const void* found = std::memchr(rest_.data(), '\n', rest_.size());
  if (found == nullptr) {
    const std::string_view last = rest_;
    rest_ = {};
    return last;
  }
  const auto end =
      static_cast<std::size_t>(static_cast<const char*>(found) - rest_.data());
  std::string_view line = rest_.substr(0, end);
  rest_.remove_prefix(end + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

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

std::expected<Bytes16, ParseIntErrorKind> decode_hex16(std::string_view text) {
  Bytes16 bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto group =
        decode_group(static_cast<unsigned char>(text[2 * i]),
                     static_cast<unsigned char>(text[2 * i + 1]));
    if (!group) return std::unexpected(group.error());
    bytes[i] = *group;
  }
  return bytes;
}

Uid128 uid_from_bytes(const Bytes16& bytes) {
  Uid128 uid;
  for (std::size_t i = 0; i < 8; ++i) {
    uid.w0 = (uid.w0 << 8) | bytes[i];
    uid.w1 = (uid.w1 << 8) | bytes[i + 8];
  }
  return uid;
}

std::expected<Uid128, ParseIntErrorKind> decode_uid(std::string_view text) {
  if (const std::optional<Uid128> plain = decode_plain_digits(text.data())) {
    return *plain;
  }
  const auto bytes = decode_hex16(text);
  if (!bytes) return std::unexpected(bytes.error());
  return uid_from_bytes(*bytes);
}

std::expected<ListFile, ReadFault> read_list_file(std::string_view text) {
  return read_list(text, [](Uid128) {});
}

std::expected<HashedListFile, ReadFault> read_and_hash_list_file(
    std::string_view text) {
  SetHashFolder folder;
  auto list = read_list(text, [&folder](Uid128 uid) { folder.add(uid); });
  if (!list) return std::unexpected(list.error());
  return HashedListFile{std::move(*list), folder.finish()};
}

}  // namespace uidlist
