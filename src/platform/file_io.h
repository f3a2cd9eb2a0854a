// The file access of a run: reading the list, through its one open handle,
// as often as the run needs it, and writing to an open file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "line_stream.h"
#include "uidlist_types.h"

namespace uidlist {

#if defined(_WIN32)
using FileHandle = void*;  // a Windows HANDLE
#else
using FileHandle = int;  // a file descriptor
#endif

// The list file, open for reading; closed when it goes out of scope.
class InputFile final : public RewindableSource {
 public:
  InputFile(FileHandle handle, bool rereadable)
      : handle_(handle), rereadable_(rereadable) {}
  InputFile(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  InputFile& operator=(InputFile&&) = delete;
  ~InputFile() override { close(); }

  // Reads from the current position: after a partial read the caller asks
  // again, an interrupted read is repeated; 0 at the end.
  [[nodiscard]] Result<std::size_t> read(std::span<char> into) override;
  // Back to the first byte, for a second reading.
  [[nodiscard]] Status rewind() override;

  // Whether the list can be read a second time for its rewrite: a regular
  // file that the rewrite replaces with a new one. Anything else (a pipe, a
  // device, a file the rewrite must empty and write in place) keeps its
  // uids in memory instead.
  [[nodiscard]] bool rereadable() const { return rereadable_; }

  void close();

 private:
  FileHandle handle_;
  bool rereadable_;
};

// Opens the list file at `path` for reading. Fails with the operating
// system's error.
[[nodiscard]] Result<InputFile> open_list_for_reading(const std::string& path);

// Writes all of `data`: the rest after a partial write, again after an
// interrupted one; a write accepted with zero bytes is the WriteZero error.
[[nodiscard]] Status write_all(FileHandle file, std::string_view data);

// Asks the system to start writing the `size` bytes at `offset`, just
// written, to the disk, without waiting: the sync at the end of a rewrite
// then has less left to wait for. Only a hint; where the system has no
// such request, nothing happens.
void start_write_back(FileHandle file, std::uint64_t offset, std::size_t size);

}  // namespace uidlist
