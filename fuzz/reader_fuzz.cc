// The reader on arbitrary bytes: it must end in a list or in one of its
// faults, never crash or read out of bounds; and read in pieces through a
// small buffer, the bytes cut at places taken from the input itself, it
// must give exactly what it gives read whole: the same header or fault, the
// same uids, the same outcome for the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "line_stream.h"
#include "list_reader.h"
#include "set_hash.h"

namespace {

struct Reading {
  std::expected<uidlist::ListHeader, uidlist::ReadFault> header;
  std::vector<uidlist::Uid128> uids;
  uidlist::Status whole;
};

Reading read(std::string_view text, std::size_t piece, std::size_t buffer) {
  uidlist::TextSource source(text, piece);
  uidlist::LineStream lines(source, buffer);
  Reading reading;
  reading.header = uidlist::read_list(lines, [&](uidlist::Uid128 uid) {
    reading.uids.push_back(uid);
    return uidlist::Status{};
  });
  reading.whole = lines.finish();
  return reading;
}

// Text that is not UTF-8 is the outcome whatever the reader made of it.
bool same(const Reading& a, const Reading& b) {
  if (a.whole != b.whole) return false;
  if (!a.whole) return true;
  if (a.uids != b.uids) return false;
  if (a.header.has_value() != b.header.has_value()) return false;
  if (a.header) return *a.header == *b.header;
  if (a.header.error().index() != b.header.error().index()) return false;
  if (const auto* x = std::get_if<uidlist::ValueFault>(&a.header.error())) {
    const auto& y = std::get<uidlist::ValueFault>(b.header.error());
    return x->message == y.message && x->kind == y.kind &&
           x->where.line() == y.where.line();
  }
  return std::get<uidlist::FormatFault>(a.header.error()) ==
         std::get<uidlist::FormatFault>(b.header.error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 2) return -1;
  // The first two bytes choose the piece and the buffer size.
  const std::size_t piece = 1 + data[0] % 64;
  const std::size_t buffer = 1 + data[1] % 64;
  const std::string_view text(reinterpret_cast<const char*>(data) + 2,
                              size - 2);
  const Reading whole = read(text, text.size() + 1, uidlist::kReadBufferSize);
  if (!same(read(text, piece, buffer), whole)) std::abort();
  if (whole.header && whole.whole) {
    if (whole.uids.size() != whole.header->count) std::abort();
    // The batched fold gives what the mixing step gives one uid at a time.
    uidlist::SetHash stepped;
    for (const auto& uid : whole.uids) {
      stepped = uidlist::combine_pair(stepped, uid);
    }
    if (uidlist::fold_uids(whole.uids) != stepped) std::abort();
  }
  return 0;
}
