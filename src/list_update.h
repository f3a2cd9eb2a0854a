// The update of a changed list: the version bumped, the new set hash stored
// and the list file rewritten in normalised form.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "buffered_writer.h"
#include "platform/file_system.h"
#include "uidlist_types.h"

namespace uidlist {

// Two upper-case hexadecimal digits per byte, high nibble first.
[[nodiscard]] std::string encode_hex_upper(std::span<const std::uint8_t> bytes);

// The 32-digit text form of `value`: w0 then w1, most significant first.
[[nodiscard]] std::string uid_text(Uid128 value);

// Writes the normalised list: the header with `version` and `hash`, then
// the uids of `list`, every line ending in a single line feed.
[[nodiscard]] Status write_normalised_list(BufferedWriter& out,
                                           const ListFile& list,
                                           std::uint32_t version, SetHash hash);

// The size of the normalised list of `list` with `version`.
[[nodiscard]] std::uint64_t normalised_size(const ListFile& list,
                                            std::uint32_t version);

// Rewrites the list file that was read from `path` and is held open as
// `file`, with the version incremented (wrapping to 0) and `new_hash`
// stored, then reports "Successfully updated: ".
[[nodiscard]] Status update_list_file(FileSystem& system,
                                      const std::string& path, OpenedList& file,
                                      const ListFile& list, SetHash new_hash);

}  // namespace uidlist
