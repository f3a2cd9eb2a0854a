/*
 * Builds the text of a changed list, header lines first and then one fixed-width line per uid, and
 * works out its length from the header alone, before anything is written.
 */
#include "list_update.h"

#include <array>
#include <charconv>
#include <string>
#include <string_view>

namespace uidlist {
namespace {

std::string decimal(std::uint32_t value) {
  // Ten digits hold the largest value, 4294967295, so the conversion cannot run out of room.
  std::array<char, 10> digits;
  const auto end = std::to_chars(digits.begin(), digits.end(), value).ptr;
  return std::string(digits.begin(), end);
}

}  // namespace

Status write_normalised_header(BufferedWriter& out, const ListHeader& header) {
  return out.append("count:" + decimal(header.count) +
                    "\nversion:" + decimal(header.version) +
                    "\nversion_hash:" + uid_text(header.version_hash) + "\n");
}

ListHeader bumped_header(const ListHeader& read, SetHash new_hash) {
  return {read.count, read.version + 1, new_hash};  // the version wraps to 0
}

Status write_normalised_list(BufferedWriter& out, const ListHeader& header,
                             std::span<const Uid128> uids) {
  if (Status written = write_normalised_header(out, header); !written) {
    return written;
  }
  for (const Uid128& uid : uids) {
    if (!write_normalised_uid_line(out, uid)) return out.flush_error();
  }
  return out.flush();
}

// Matches the written list only if `header.count` equals the number of uids passed to
// write_normalised_list().
std::uint64_t normalised_size(const ListHeader& header) {
  constexpr std::size_t kFixed =
      std::string_view("count:\nversion:\nversion_hash:\n").size() +
      kUidTextLength;
  // Version 9 becoming 10 adds one byte here.
  return kFixed + decimal(header.count).size() +
         decimal(header.version).size() +
         std::uint64_t{header.count} * (kUidTextLength + 1);
}

}  // namespace uidlist
