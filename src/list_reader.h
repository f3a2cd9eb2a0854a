// The list file reader: turns the text of a list file into a ListFile,
// checking it strictly from the top and stopping at the first fault.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <source_location>
#include <string_view>
#include <variant>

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

// Cuts a text into lines, one at a time: each without its line feed and
// without one carriage return directly before that line feed.
class LineSplitter {
 public:
  explicit LineSplitter(std::string_view text) : rest_(text) {}

  [[nodiscard]] std::optional<std::string_view> next();

  // The bytes not yet handed out as lines.
  [[nodiscard]] std::string_view rest() const { return rest_; }
  // Hands out nothing for the next `size` bytes, which the caller has read
  // as whole lines itself.
  void skip(std::size_t size) { rest_.remove_prefix(size); }

 private:
  std::string_view rest_;
};

// The lines of `text`, to be taken one at a time.
[[nodiscard]] inline LineSplitter split_lines(std::string_view text) {
  return LineSplitter(text);
}

// `text` without leading and trailing Unicode White_Space. `text` must be
// well-formed UTF-8.
[[nodiscard]] std::string_view trim_space(std::string_view text);

[[nodiscard]] std::expected<std::uint32_t, ParseIntErrorKind> parse_u32_decimal(
    std::string_view text);

using Bytes16 = std::array<std::uint8_t, 16>;

// Decodes the first 32 bytes of `text` as 16 two-byte hexadecimal groups.
// `text` must hold at least 32 bytes.
[[nodiscard]] std::expected<Bytes16, ParseIntErrorKind> decode_hex16(
    std::string_view text);

// w0 from bytes 0..7 and w1 from bytes 8..15, each read big-endian.
[[nodiscard]] Uid128 uid_from_bytes(const Bytes16& bytes);

// decode_hex16 and uid_from_bytes in one step. `text` must hold at least 32
// bytes.
[[nodiscard]] std::expected<Uid128, ParseIntErrorKind> decode_uid(
    std::string_view text);

[[nodiscard]] std::expected<ListFile, ReadFault> read_list_file(
    std::string_view text);

// A list file and the set hash of its uids.
struct HashedListFile {
  ListFile list;
  SetHash hash;
};

// read_list_file that also folds the set hash over the uids as they are
// read, in one pass over the text: the decoding of each line then runs in
// the shadow of the hash chain.
[[nodiscard]] std::expected<HashedListFile, ReadFault> read_and_hash_list_file(
    std::string_view text);

}  // namespace uidlist
