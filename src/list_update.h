// The update of a changed list: the version bumped, the new set hash stored
// and the list file rewritten in normalised form, its uids taken from
// memory or from a second reading of the list.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "buffered_writer.h"
#include "file_replacement.h"
#include "line_stream.h"
#include "uidlist_types.h"

namespace uidlist {

// What a reading saw of the uids, to tell a second reading of the same
// list from one of a list that changed in between: how many, an
// order-sensitive checksum of their values, and where the last uid line
// ended. Cheap beside the set hash: no chain of dependent steps.
class UidDigest {
 public:
  void add(Uid128 uid) {
    ++count_;
    sum_high_ += mixed(uid.w0 ^ count_ * kCountMultiplier);
    sum_low_ += mixed(uid.w1 + count_ * kCountMultiplier);
  }
  void set_end_offset(std::uint64_t offset) { end_offset_ = offset; }

  friend bool operator==(const UidDigest&, const UidDigest&) = default;

 private:
  static constexpr std::uint64_t kCountMultiplier = 0x9E3779B97F4A7C15;
  static constexpr std::uint64_t mixed(std::uint64_t word) {
    word *= 0xD6E8FEB86659FD93;
    return word ^ (word >> 32);
  }

  std::uint64_t count_ = 0;
  std::uint64_t sum_high_ = 0;
  std::uint64_t sum_low_ = 0;
  std::uint64_t end_offset_ = 0;
};

// The header of the rewritten list: the same count, the version after
// `read`'s (wrapping to 0), `new_hash`.
[[nodiscard]] ListHeader bumped_header(const ListHeader& read,
                                       SetHash new_hash);

// Writes the normalised list: `header`, then `uids`, every line ending in a
// single line feed.
[[nodiscard]] Status write_normalised_list(BufferedWriter& out,
                                           const ListHeader& header,
                                           std::span<const Uid128> uids);

// Writes the normalised list with `header`, its uids read a second time
// from the start of `list`. Fails with the constant-message error of
// kListChangedMessage when that reading does not give what the first one
// did (`first_header`, `first_digest`).
[[nodiscard]] Status write_list_read_again(BufferedWriter& out,
                                           RewindableSource& list,
                                           const ListHeader& first_header,
                                           const UidDigest& first_digest,
                                           const ListHeader& header);

// Gives the list file at `path` the content that `write` produces, then
// reports "Successfully updated: ".
[[nodiscard]] Status update_list_file(const std::string& path,
                                      const ContentWriter& write);

}  // namespace uidlist
