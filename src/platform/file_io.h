// Reading the list: through the one handle the run holds, from its start,
// as often as the run needs it.
#pragma once

#include <cstddef>
#include <span>

#include "line_stream.h"
#include "platform/file_system.h"
#include "uidlist_types.h"

namespace uidlist {

// The list as a source of bytes for the reader. Borrows the list's handle.
class InputFile final : public RewindableSource {
 public:
  explicit InputFile(const OpenedList& list)
      : handle_(list.file.get()), rereadable_(list.identity.regular) {}

  // Reads from the current position: after a partial read the caller asks
  // again; 0 at the end. An interrupted read is repeated, unless the run
  // was interrupted: it then stops with Kind(Interrupted).
  [[nodiscard]] Result<std::size_t> read(std::span<char> into) override;
  // Back to the first byte, for a second reading.
  [[nodiscard]] Status rewind() override;

  // Whether the list can be read a second time for its rewrite: a regular
  // file, which the rewrite leaves untouched until the new content is
  // complete. Anything else (a pipe, a device) keeps its uids in memory.
  [[nodiscard]] bool rereadable() const { return rereadable_; }

 private:
  FileHandle handle_;
  bool rereadable_;
};

}  // namespace uidlist
