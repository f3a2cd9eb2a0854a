// Replacing a file's content so that it is never lost: the new content goes
// to a temporary file beside the target, which is then renamed over it.
#pragma once

#include <functional>
#include <string>

#include "buffered_writer.h"
#include "uidlist_types.h"

namespace uidlist {

using ContentWriter = std::function<Status(BufferedWriter&)>;

// Gives the file at `path` the content that `write_content` produces.
//
// The file must be open for writing in place, or its open's error is
// returned and nothing is changed. A symbolic link is followed and kept; the
// file it points to is replaced in its own directory. Normally the content
// is written to a new temporary file in the target's directory, synced, given
// the target's permission bits (and owner and group), and renamed over the
// target, so the path holds the complete old or the complete new content at
// every instant; on any failure the temporary file is removed and the target
// is left as it was.
//
// Where a rename would lose what the file has (more than one hard link,
// extended attributes, an owner that cannot be kept, a directory that
// cannot be written, a file that is not a regular file), the file is
// rewritten in place instead: emptied, then written.
[[nodiscard]] Status replace_file_content(const std::string& path,
                                          const ContentWriter& write_content);

}  // namespace uidlist
