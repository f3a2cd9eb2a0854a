// The new content of a changed list: the version bumped, the new set hash
// stored, and the list in normalised form.
#pragma once

#include <cstdint>
#include <span>

#include "buffered_writer.h"
#include "uid_hex.h"
#include "uidlist_types.h"

namespace uidlist {

// The header of the rewritten list: the same count, the version after
// `read`'s (wrapping to 0), `new_hash`.
[[nodiscard]] ListHeader bumped_header(const ListHeader& read,
                                       SetHash new_hash);

// The header lines of the normalised list.
[[nodiscard]] Status write_normalised_header(BufferedWriter& out,
                                             const ListHeader& header);

// One uid line of the normalised list; false when the writer has no room
// for it, its buffer not had or not written out (out.flush_error() then
// tells why).
[[nodiscard]] inline bool write_normalised_uid_line(BufferedWriter& out,
                                                    Uid128 uid) {
  char* line = out.room(kUidTextLength + 1);
  if (line == nullptr) return false;
  encode_uid_upper(uid, line);
  line[kUidTextLength] = '\n';
  return true;
}

// Writes the normalised list: `header`, then `uids`, every line ending in a
// single line feed.
[[nodiscard]] Status write_normalised_list(BufferedWriter& out,
                                           const ListHeader& header,
                                           std::span<const Uid128> uids);

// The size of the normalised list with `header`.
[[nodiscard]] std::uint64_t normalised_size(const ListHeader& header);

}  // namespace uidlist
