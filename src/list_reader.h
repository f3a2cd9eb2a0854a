// The list file reader: reads the header and the uids of a list file from
// a line stream, checking each line strictly from the top and stopping at
// the first fault. It hands each uid on as it is decoded and keeps none,
// and reads every line as it streams, through a window of a few bytes:
// White_Space, leading zeros, the digits of a hash past its 32 and a uid
// line far too long take no memory, whatever their length.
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

// Why a reading of a list stopped: a fault of the list itself, or the error
// that read_list's on_uid stopped it with.
using ReadFault = std::variant<FormatFault, ValueFault, RunError>;

// The length in bytes of the Unicode White_Space character that `text`
// starts with, or 0. Meant for well-formed UTF-8; never looks outside
// `text` whatever its bytes.
[[nodiscard]] std::size_t white_space_length(std::string_view text);

// The three header lines.
[[nodiscard]] std::expected<ListHeader, ReadFault> read_list_header(
    LineStream& lines);

// One uid line the long way: any line ending, white space, "+" groups.
[[nodiscard]] std::expected<Uid128, ReadFault> read_uid_line(LineStream& lines);

// The length of the uid line in the form the tool writes (32 plain digits
// then LF, or CR LF) that `p` starts, `end` - `p` bytes being there; 0 when
// the next line is not of that form or not wholly there.
[[nodiscard, gnu::always_inline]] inline std::size_t plain_uid_line_length(
    const char* p, const char* end) {
  const auto left = static_cast<std::size_t>(end - p);
  if (left > kUidTextLength && p[kUidTextLength] == '\n') {
    return kUidTextLength + 1;
  }
  if (left > kUidTextLength + 1 && p[kUidTextLength] == '\r' &&
      p[kUidTextLength + 1] == '\n') {
    return kUidTextLength + 2;
  }
  return 0;
}

// Whether `OnUid` asks, with a true `OnUid::kDecodeAhead`, for the next uid
// line to be decoded before the current uid is handed to it: a taker that
// cannot start on a uid before it is decoded then finds it ready. A taker
// that only passes the uids on does best with the next line decoded after.
template <typename OnUid>
inline constexpr bool kDecodesAhead = requires {
  requires OnUid::kDecodeAhead;
};

// The uid lines in the tool's own form from `p` on, at most `left` of
// them, up to the first line of any other form or the last whole line
// before `end`: each handed to on_uid, `p` moved past it and `left` counted
// down. A failure of on_uid stops it, and is the result. With
// kDecodesAhead<OnUid> each line is decoded before the uid before it is
// handed on, otherwise after; no line past the `left` ones is looked at. A
// uid line's usual way through its loop makes no call where the decoder is
// vectorised (the portable one is a call): what on_uid keeps can stay in
// registers.
template <typename OnUid>
[[nodiscard, gnu::always_inline]] inline Status take_plain_lines(
    const char*& p, const char* end, std::uint32_t& left, OnUid& on_uid) {
  const PlainDigits digits;
  // The line at `at` decoded into `into`, and its length; 0 when there is
  // no line left to take, or it is not a whole line in the tool's form.
  const auto decode_at = [&](const char* at, PlainDigits::Decoded& into) {
    const std::size_t length = left != 0 ? plain_uid_line_length(at, end) : 0;
    return length != 0 && digits.decode(at, into) ? length : 0;
  };
  PlainDigits::Decoded uid{};
  std::size_t length = decode_at(p, uid);
  while (length != 0) {
    const char* const next = p + length;
    PlainDigits::Decoded next_uid = uid;
    std::size_t next_length = 0;
    p = next;
    --left;
    if constexpr (kDecodesAhead<OnUid>) next_length = decode_at(next, next_uid);
    if (Status handed = on_uid(PlainDigits::uid_of(uid)); !handed) {
      return handed;
    }
    if constexpr (!kDecodesAhead<OnUid>) {
      next_length = decode_at(next, next_uid);
    }
    uid = next_uid;
    length = next_length;
  }
  return {};
}

// Reads the `count` uid lines that follow a list's header, each uid handed
// to `on_uid(Uid128) -> Status` as it is decoded; a failure of on_uid ends
// the reading at once, and is the result. Nothing after the last uid line
// is read.
//
// Uid lines in the form the tool writes are read straight from the
// stream's buffer, as many as it holds, with the place kept in a local;
// any other line, and the line that a buffer cuts, goes the long way,
// through the stream's windows.
//
// Always inline, with on_uid inlined in it: what on_uid keeps (the fold's
// running value) is then the caller's own, in registers or its frame, not
// reached through a call and a pointer at every uid.
template <typename OnUid>
[[nodiscard, gnu::always_inline]] inline std::expected<void, ReadFault>
read_uid_lines(LineStream& lines, std::uint32_t count, OnUid& on_uid) {
  std::string_view unread = lines.unread();
  const char* p = unread.data();
  const char* end = p + unread.size();
  Status handed;
  std::uint32_t left = count;
  while (left != 0) {
    handed = take_plain_lines(p, end, left, on_uid);
    if (!handed || left == 0) break;
    lines.take(static_cast<std::size_t>(p - unread.data()));
    const auto line = read_uid_line(lines);
    if (!line) return std::unexpected(line.error());
    unread = lines.unread();
    p = unread.data();
    end = p + unread.size();
    --left;
    handed = on_uid(*line);
    if (!handed) break;
  }
  lines.take(static_cast<std::size_t>(p - unread.data()));
  if (!handed) return std::unexpected(handed.error());
  return {};
}

// Reads a list file: the header, then its uid lines as read_uid_lines
// does.
template <typename OnUid>
[[nodiscard]] inline std::expected<ListHeader, ReadFault> read_list(
    LineStream& lines, OnUid&& on_uid) {
  const auto header = read_list_header(lines);
  if (!header) return header;
  if (auto uids = read_uid_lines(lines, header->count, on_uid); !uids) {
    return std::unexpected(uids.error());
  }
  return header;
}

}  // namespace uidlist
