// The update of a changed list: the version bumped, the new set hash stored
// and the list file rewritten in normalised form, its uids taken from
// memory or from a second reading of the list.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "buffered_writer.h"
#include "line_stream.h"
#include "list_replacement.h"
#include "platform/file_system.h"
#include "uidlist_types.h"

namespace uidlist {

// What a reading saw of the uids, to tell a second reading of the same
// list from one of a list that changed in between: how many, sums of their
// words and sums of those sums (which change when uids change places), and
// where the last uid line ended. Four additions a uid, beside the set
// hash's chain; a change detector for a list rewritten by another program
// meanwhile, like the set hash itself no guard against a made collision.
class UidDigest {
 public:
  void add(Uid128 uid) {
    ++count_;
    high_ += uid.w0;
    high_sums_ += high_;
    low_ += uid.w1;
    low_sums_ += low_;
  }
  void set_end_offset(std::uint64_t offset) { end_offset_ = offset; }

  friend bool operator==(const UidDigest&, const UidDigest&) = default;

 private:
  std::uint64_t count_ = 0;
  std::uint64_t high_ = 0;
  std::uint64_t high_sums_ = 0;
  std::uint64_t low_ = 0;
  std::uint64_t low_sums_ = 0;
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

// The size of the normalised list with `header`.
[[nodiscard]] std::uint64_t normalised_size(const ListHeader& header);

// Writes the normalised list with `header`, its uids read a second time
// from the start of `list`. Fails with the constant-message error of
// kListChangedMessage when that reading does not give what the first one
// did (`first_header`, `first_digest`).
[[nodiscard]] Status write_list_read_again(BufferedWriter& out,
                                           RewindableSource& list,
                                           const ListHeader& first_header,
                                           const UidDigest& first_digest,
                                           const ListHeader& header);

// Reads `list` again from its start without writing anything; fails as
// write_list_read_again() does when the list changed since the first
// reading.
[[nodiscard]] Status check_list_read_again(RewindableSource& list,
                                           const ListHeader& first_header,
                                           const UidDigest& first_digest);

// Gives the list file that was read from `path`, and is held open as
// `list`, the normalised content with `header` that `write` produces, then
// reports "Successfully updated: ". `check_again`, if set, reads the list
// once more before it is replaced (see replace_list_content()).
[[nodiscard]] Status update_list_file(FileSystem& system,
                                      const std::string& path, OpenedList& list,
                                      const ListHeader& header,
                                      const ContentWriter& write,
                                      const ContentCheck& check_again);

}  // namespace uidlist
