// The two passes over a list file. Pass 1 reads the list to its end,
// folding the set hash over its uids as they are decoded; for a changed
// list, pass 2 writes its new content, the uids read a second time from
// the list itself, or taken from memory for a list that cannot be read
// twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "buffered_writer.h"
#include "line_stream.h"
#include "list_passes_kernel.h"
#include "list_reader.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "uid_sequence.h"
#include "uidlist_types.h"

namespace uidlist {

// The list file, through the handle the run holds.
class FileSource final : public RewindableSource {
 public:
  explicit FileSource(const OpenedList& list) : file_(list.file.get()) {}
  // Each read is a check for an interruption, so that one stops a run
  // within a buffer: the system never cuts a read of a regular file short
  // for a signal.
  [[nodiscard]] Result<std::size_t> read(std::span<char> into) override {
    if (pending_interruption() != 0) {
      return std::unexpected(interrupted_error());
    }
    return read_file(file_, into);
  }
  [[nodiscard]] Status rewind() override { return rewind_file(file_); }

 private:
  FileHandle file_;
};

// Where pass 2 takes the uids from.
enum class SecondPass {
  ReadAgain,   // the list, read again from its start
  FromMemory,  // the uids pass 1 kept
};

// A regular file is read again: the rewrite leaves it untouched until the
// new content is complete. Anything else (a pipe, a device) cannot be read
// twice, and pass 1 keeps its uids in memory.
[[nodiscard]] SecondPass second_pass_for(const OpenedList& list);

// What pass 1 found.
struct FirstReading {
  ListHeader header;
  SetHash hash;
};

class ListPasses {
 public:
  ListPasses(RewindableSource& list, SecondPass second,
             std::size_t buffer_size = kReadBufferSize)
      : list_(list), second_(second), buffer_size_(buffer_size) {}
  ListPasses(const ListPasses&) = delete;
  ListPasses& operator=(const ListPasses&) = delete;

  // Pass 1: reads the list once, to its end. The whole list is read and
  // checked before a fault of the reader counts: not well-formed UTF-8
  // anywhere wins over any of them. Fails with the read's error,
  // Kind(OutOfMemory), or the reader's fault.
  [[nodiscard]] std::expected<FirstReading, ReadFault> read_first();

  // Pass 2, after a pass 1 that succeeded: writes the normalised list with
  // `header` to `out`. Read again, a list that does not give what pass 1
  // read (its header and its uids, up to where the last uid line ended)
  // fails with the constant-message error of kListChangedMessage.
  [[nodiscard]] Status write_new_content(BufferedWriter& out,
                                         const ListHeader& header);

  // After pass 1, a list that can be read twice is read once more, up to
  // where its last uid line ends, without writing anything; it fails as
  // pass 2 does when the list no longer gives what pass 1 read.
  [[nodiscard]] Status check_read_again();

  // How many batches of uids the last pass 1 handed to a worker thread,
  // which folded them: none on one processor, or for a list of less than
  // one batch, which the reading thread folds itself.
  [[nodiscard]] std::uint32_t batches_folded_on_worker() const {
    return batches_on_worker_;
  }
  // How many threads the last pass 1 ran on: the reading one alone, with a
  // worker that folds, or with a hashing thread between the two too.
  [[nodiscard]] int threads_of_first_pass() const { return threads_; }

  // The uids pass 1 kept: all of them for SecondPass::FromMemory, none
  // otherwise.
  [[nodiscard]] std::span<const Uid128> kept_uids() const {
    return kept_.view();
  }

 private:
  [[nodiscard]] Status write_read_again(BufferedWriter& out,
                                        const ListHeader& header);
  // Reads the list again from its start, each uid to `on_uid`, and fails
  // with the list-changed error when it differs from pass 1.
  template <typename OnUid>
  [[nodiscard]] Status read_again(const OnUid& on_uid);
  // Pass 1's uid lines, by the kernel of this processor: folded on a
  // worker thread where the run may use several processors and the header
  // counts a batch of uids or more, else on this one.
  [[nodiscard]] UidLinesRead read_uids(LineStream& lines, std::uint32_t count,
                                       UidSequence* keep);

  RewindableSource& list_;
  SecondPass second_;
  std::size_t buffer_size_;
  ListHeader first_header_;
  UidDigest first_digest_;
  std::uint32_t batches_on_worker_ = 0;
  int threads_ = 1;
  UidSequence kept_;
};

}  // namespace uidlist
