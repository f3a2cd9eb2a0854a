// Giving a list file new content without ever losing it.
//
// The new content normally goes to a temporary file in the list's
// directory (unnamed until the commit where the system allows), which gets
// the list's owner, group, extended attributes, access list and permission
// bits, is synced, and is renamed over the list once the list's name is
// seen to still hold the file that was read, unchanged. The path then holds
// the complete old or the complete new list at every instant.
//
// Where a new file cannot have all the list has (more than one hard link,
// something that cannot be copied, a directory that cannot be written, a
// name that is a mount point), the list is rewritten in place: the new
// content still goes to a temporary file first (beside the list, or in the
// system's temporary directory), and only once it is complete is it copied
// over the list, while interruptions wait.
// A file that is not a regular one is written directly.
//
// Every decision is taken before the first byte is written, except the
// fall-back of a rename that a mount point refuses, made after it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "buffered_writer.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "uidlist_types.h"

namespace uidlist {

// One rewrite, in a straight flow: begin(), then the content into writer(),
// then commit(). Destroyed before the commit, it removes what it made and
// leaves the list as it was.
class Replacement {
 public:
  Replacement(FileSystem& system, OpenedList& list)
      : system_(system), list_(list) {}
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement();

  // Prepares the rewrite of the list with `size` bytes of new content.
  // Fails with the error of opening the list for writing, the file size
  // limit, or making the temporary file; the list is then untouched.
  [[nodiscard]] Status begin(std::uint64_t size);

  // Where the new content goes; valid from a successful begin() to
  // commit().
  [[nodiscard]] BufferedWriter& writer() { return *writer_; }

  // Puts the new content in the list's place.
  [[nodiscard]] Status commit();

 private:
  // How the new content takes the list's place.
  enum class Commit {
    Rename,       // the temporary file is renamed over the list
    CopyInPlace,  // the temporary file is copied into the list
    Direct,       // the content was written into the list itself
  };

  [[nodiscard]] Behind behind_for(FileHandle file);
  [[nodiscard]] Status check_list_unchanged();
  [[nodiscard]] Status check_name_unchanged();
  [[nodiscard]] Status commit_by_rename();
  [[nodiscard]] Status commit_in_place();
  void discard_temporary();

  FileSystem& system_;
  OpenedList& list_;
  OwnedFile target_;  // the list, open for writing
  std::optional<TemporaryFile> temporary_;
  std::optional<BufferedWriter> writer_;
  Commit commit_ = Commit::Direct;
};

using ContentWriter = std::function<Status(BufferedWriter&)>;

// begin(size), `write_content`, commit(): the list gets the `size` bytes
// that `write_content` writes, or keeps its old content and the error is
// returned.
[[nodiscard]] Status replace_list_content(FileSystem& system, OpenedList& list,
                                          std::uint64_t size,
                                          const ContentWriter& write_content);

}  // namespace uidlist
