// The two passes of a run on arbitrary bytes, made in memory from the
// run's own units (the reader, the fold, the second reading and its
// writer) instead of through the driver, which works on files: the
// outcome is one of the defined ones, and the rewrite of a changed list,
// its uids read a second time, reads back as an unchanged list with the
// same uids and the next version.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "buffered_writer.h"
#include "line_stream.h"
#include "list_reader.h"
#include "list_update.h"
#include "set_hash_fold.h"

namespace {

struct FirstReading {
  uidlist::ListHeader header;
  uidlist::SetHash hash;
  uidlist::UidDigest digest;
  std::vector<uidlist::Uid128> uids;
};

// The first pass of a run; nothing for a list the run stops on.
std::optional<FirstReading> read_first(uidlist::ByteSource& source) {
  uidlist::LineStream lines(source, 64);
  FirstReading first;
  const auto fold = uidlist::SetHashFold::create();
  if (!fold) std::abort();
  const auto header = uidlist::read_list(lines, [&](uidlist::Uid128 uid) {
    fold->add(uid);
    first.digest.add(uid);
    first.uids.push_back(uid);
    return uidlist::Status{};
  });
  first.digest.set_end_offset(lines.offset());
  if (!lines.finish() || !header) return std::nullopt;
  first.header = *header;
  first.hash = fold->finish();
  return first;
}

std::string rewritten(uidlist::RewindableSource& list,
                      const FirstReading& first) {
  static const int fd = ::memfd_create("rewrite", 0);
  if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    std::abort();
  }
  uidlist::BufferedWriter out(fd);
  if (!uidlist::write_list_read_again(
          out, list, first.header, first.digest,
          uidlist::bumped_header(first.header, first.hash))) {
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
  uidlist::TextSource list(text, 7);
  const auto first = read_first(list);
  if (!first) return 0;  // the UTF-8 error, a format fault or a fatal stop
  if (first->hash == first->header.version_hash) return 0;  // no change
  const std::string again = rewritten(list, *first);
  uidlist::TextSource written(again);
  const auto second = read_first(written);
  if (!second || second->hash != second->header.version_hash ||
      second->header.version != first->header.version + 1 ||
      second->uids != first->uids) {
    std::abort();
  }
  return 0;
}
