// Giving a list file new content without ever losing it.
//
// Every decision of the rewrite is taken here, above the plain calls of
// FileSystem: which way the new content takes the list's place, where the
// new file is made and what it is called, and what each failure leaves.
//
// - Rename: the new content goes to a new file in the list's directory
//   (unnamed until just before the rename where the system allows), which
//   gets the list's owner, group, extended attributes, access list,
//   permission bits, file flags and project, is synced, and is renamed over the
//   list once the list's name is seen to still hold the file that was read,
//   unchanged. The path then holds the complete old or the complete new list at
//   every instant.
// - Copy in place: where a new file cannot have all the list has (more
//   than one hard link, a bind mount of it, something that cannot be
//   copied), where its directory takes no new name or keeps every name for
//   good (or the system cannot tell), or where the name is a mount point,
//   the new content still goes to a new file first (beside the list, or in
//   the system's temporary directory), and only once it is complete is it
//   copied over the list, while interruptions wait: by sharing the new
//   file's blocks where the system can, which takes no new room, and else
//   by writing, once the room an overwrite may take is seen to be free.
// - Direct: a file that is not a regular one (a FIFO, a device) is written
//   to directly.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "buffered_writer.h"
#include "platform/file_system.h"
#include "uidlist_types.h"

namespace uidlist {

// Writes the new content.
using ContentWriter = std::function<Status(BufferedWriter&)>;
// Reads the list once more and fails with the list-changed error when it
// no longer holds what the new content was made from.
using ContentCheck = std::function<Status()>;

// The list gets what `write_content` writes, or keeps its old content and
// the error is returned: but for a failure of the sync that makes the list
// in its place durable, after which it already holds the new content, and
// a failure part way through overwriting it in place, which can leave it
// part old and part new. `size` is what `write_content` will write, for the
// check against the largest file the process may write. `check_again` is run
// just before the list is replaced when a change by another program could
// otherwise go unseen (another process held the list open for writing, or
// may have: the system does not say, or keeps no watch on the list).
[[nodiscard]] Status replace_list_content(FileSystem& system, OpenedList& list,
                                          std::uint64_t size,
                                          const ContentWriter& write_content,
                                          const ContentCheck& check_again);

// Removes the new file of a rewrite under way if it has a name, for an end
// of the process that runs no destructor (std::terminate).
void discard_unfinished_replacement() noexcept;

}  // namespace uidlist
