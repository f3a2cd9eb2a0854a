// A whole run on arbitrary bytes, the file kept in memory: the outcome is
// one of the defined ones, and the rewrite of a changed list reads back as
// an unchanged list with the same uids and the next version.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "buffered_writer.h"
#include "list_reader.h"
#include "list_update.h"
#include "utf8.h"

namespace {

std::string rewritten(const uidlist::ListFile& list, uidlist::SetHash hash) {
  static const int fd = ::memfd_create("rewrite", 0);
  if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    std::abort();
  }
  uidlist::BufferedWriter out(fd);
  if (!uidlist::write_normalised_list(out, list, list.version + 1, hash)) {
    std::abort();
  }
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
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!uidlist::is_valid_utf8(text)) return 0;  // the run's UTF-8 error
  const auto first = uidlist::read_and_hash_list_file(text);
  if (!first) return 0;  // a format fault or a fatal stop
  if (first->hash == first->list.version_hash) return 0;  // no change
  const std::string again = rewritten(first->list, first->hash);
  const auto second = uidlist::read_and_hash_list_file(again);
  if (!second || second->hash != second->list.version_hash ||
      second->list.version != first->list.version + 1 ||
      second->list.uids != first->list.uids) {
    std::abort();
  }
  return 0;
}
