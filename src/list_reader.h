// The list file reader: reads the header and the uids of a list file from
// a line stream, checking each line strictly from the top and stopping at
// the first fault. It hands each uid on as it is decoded and keeps none.
#pragma once

#include <cstdint>
#include <expected>
#include <source_location>
#include <string_view>
#include <variant>

#include "line_stream.h"
#include "uid_hex.h"
#include "uidlist_types.h"

namespace uidlist {

// A fault of the file's layout: the driver prints `message`, then ends the
// run with Kind(InvalidData).
struct FormatFault {
  std::string_view message;
  friend bool operator==(const FormatFault&, const FormatFault&) = default;
};

// A value that is present but cannot be read: the driver makes a fatal stop
// naming `message` and `kind`, placed at `where`, the check that failed.
struct ValueFault {
  std::string_view message;
  ParseIntErrorKind kind;
  std::source_location where;
};

using ReadFault = std::variant<FormatFault, ValueFault>;

// `text` without leading and trailing Unicode White_Space. Meant for
// well-formed UTF-8; never looks outside `text` whatever its bytes.
[[nodiscard]] std::string_view trim_space(std::string_view text);

[[nodiscard]] std::expected<std::uint32_t, ParseIntErrorKind> parse_u32_decimal(
    std::string_view text);

// The three header lines.
[[nodiscard]] std::expected<ListHeader, ReadFault> read_list_header(
    LineStream& lines);

// One uid line the long way: any line ending, white space, "+" groups.
[[nodiscard]] std::expected<Uid128, ReadFault> read_uid_line(LineStream& lines);

// A uid line in the form the tool writes, 32 plain digits then LF or
// CR LF, read straight from the stream's buffer; nothing is taken when the
// next line is not of that form.
[[nodiscard]] inline std::optional<Uid128> read_plain_uid_line(
    LineStream& lines) {
  const std::string_view unread = lines.unread();
  std::size_t line_size;
  if (unread.size() > kUidTextLength && unread[kUidTextLength] == '\n') {
    line_size = kUidTextLength + 1;
  } else if (unread.size() > kUidTextLength + 1 &&
             unread[kUidTextLength] == '\r' &&
             unread[kUidTextLength + 1] == '\n') {
    line_size = kUidTextLength + 2;
  } else {
    return std::nullopt;
  }
  const std::optional<Uid128> uid = decode_plain_digits(unread.data());
  if (uid) lines.take(line_size);
  return uid;
}

// Reads a list file: the header, then `count` uids, each handed to
// `on_uid(Uid128) -> bool` as it is decoded; on_uid giving false ends the
// reading at once, with the header as the result. Nothing after the last
// uid line is read.
template <typename OnUid>
[[nodiscard]] std::expected<ListHeader, ReadFault> read_list(LineStream& lines,
                                                             OnUid&& on_uid) {
  const auto header = read_list_header(lines);
  if (!header) return header;
  for (std::uint32_t k = 0; k < header->count; ++k) {
    std::optional<Uid128> uid = read_plain_uid_line(lines);
    if (!uid) {
      const auto slow = read_uid_line(lines);
      if (!slow) return std::unexpected(slow.error());
      uid = *slow;
    }
    if (!on_uid(*uid)) break;
  }
  return header;
}

}  // namespace uidlist
