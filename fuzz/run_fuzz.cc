// The two passes of a run on arbitrary bytes, in memory instead of on a
// file: the outcome is one of the defined ones, and the rewrite of a
// changed list, whether its uids are read a second time or were kept in
// memory, is the same, and reads back as an unchanged list with the same
// uids and the next version.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "buffered_writer.h"
#include "line_stream.h"
#include "list_passes.h"
#include "list_update.h"

namespace {

// Small, so that lines and characters cross the buffer's end.
constexpr std::size_t kBufferSize = 64;

// The content pass 2 of `passes` writes with `header`.
std::string rewritten(uidlist::ListPasses& passes,
                      const uidlist::ListHeader& header) {
  static const int fd = ::memfd_create("rewrite", 0);
  if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    std::abort();
  }
  uidlist::BufferedWriter out(uidlist::system_file_system(), fd);
  if (!passes.write_new_content(out, header)) std::abort();
  std::string content(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
  if (::pread(fd, content.data(), content.size(), 0) !=
      static_cast<ssize_t>(content.size())) {
    std::abort();
  }
  return content;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using uidlist::ListPasses;
  using uidlist::SecondPass;
  using uidlist::TextSource;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  TextSource list(text, 7);
  ListPasses passes(list, SecondPass::ReadAgain, kBufferSize);
  const auto first = passes.read_first();
  if (!first) return 0;  // the UTF-8 error, a format fault or a fatal stop
  if (first->hash == first->header.version_hash) return 0;  // no change
  const uidlist::ListHeader header =
      uidlist::bumped_header(first->header, first->hash);
  const std::string again = rewritten(passes, header);

  TextSource kept_list(text, 7);
  ListPasses kept(kept_list, SecondPass::FromMemory, kBufferSize);
  const auto kept_first = kept.read_first();
  if (!kept_first || kept_first->header != first->header ||
      kept_first->hash != first->hash || rewritten(kept, header) != again) {
    std::abort();
  }

  TextSource written(again);
  ListPasses read_back(written, SecondPass::FromMemory, kBufferSize);
  const auto second = read_back.read_first();
  if (!second || second->hash != second->header.version_hash ||
      second->header.version != first->header.version + 1 ||
      !std::ranges::equal(read_back.kept_uids(), kept.kept_uids())) {
    std::abort();
  }
  return 0;
}
