// The UTF-8 check, with its ASCII fast path, against a plain decoder that
// follows the table of well-formed byte sequences of the Unicode standard.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "utf8.h"

namespace {

bool in(std::uint8_t byte, std::uint8_t low, std::uint8_t high) {
  return byte >= low && byte <= high;
}

// Length of the well-formed sequence at data[i], or 0.
std::size_t sequence_length(const std::uint8_t* d, std::size_t n) {
  if (d[0] <= 0x7F) return 1;
  const auto tail = [&](std::size_t k) {
    return k < n && in(d[k], 0x80, 0xBF);
  };
  if (in(d[0], 0xC2, 0xDF)) return tail(1) ? 2 : 0;
  if (d[0] == 0xE0) return n > 1 && in(d[1], 0xA0, 0xBF) && tail(2) ? 3 : 0;
  if (in(d[0], 0xE1, 0xEC) || in(d[0], 0xEE, 0xEF)) {
    return tail(1) && tail(2) ? 3 : 0;
  }
  if (d[0] == 0xED) return n > 1 && in(d[1], 0x80, 0x9F) && tail(2) ? 3 : 0;
  if (d[0] == 0xF0) {
    return n > 1 && in(d[1], 0x90, 0xBF) && tail(2) && tail(3) ? 4 : 0;
  }
  if (in(d[0], 0xF1, 0xF3)) return tail(1) && tail(2) && tail(3) ? 4 : 0;
  if (d[0] == 0xF4) {
    return n > 1 && in(d[1], 0x80, 0x8F) && tail(2) && tail(3) ? 4 : 0;
  }
  return 0;
}

bool reference_is_valid(const std::uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i < size;) {
    const std::size_t length = sequence_length(data + i, size - i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (uidlist::is_valid_utf8(text) != reference_is_valid(data, size)) {
    std::abort();
  }
  return 0;
}
