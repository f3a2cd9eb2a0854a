// The reader on arbitrary text: it must end in a list or in one of its
// faults, never crash or read out of bounds, and reading with and without
// the hash must agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "list_reader.h"
#include "set_hash.h"
#include "utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!uidlist::is_valid_utf8(text)) return -1;  // the driver stops earlier
  const auto plain = uidlist::read_list_file(text);
  const auto hashed = uidlist::read_and_hash_list_file(text);
  if (plain.has_value() != hashed.has_value()) std::abort();
  if (!plain) {
    if (plain.error().index() != hashed.error().index()) std::abort();
    return 0;
  }
  if (plain->uids.size() != plain->count) std::abort();
  if (plain->uids != hashed->list.uids) std::abort();
  if (uidlist::fold_uids(plain->uids) != hashed->hash) std::abort();
  return 0;
}
