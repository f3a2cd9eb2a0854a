// Types shared by every unit of uidlist: the 128-bit uid, the header of a
// list file, and the error value a run ends with (run_error.h).
#pragma once

#include <compare>
#include <cstdint>
#include <string_view>

#include "run_error.h"

namespace uidlist {

// An unsigned 128-bit value: w0 is the high word, w1 the low word. Member
// order makes the defaulted comparison the numeric order of the 128-bit
// number.
struct Uid128 {
  std::uint64_t w0 = 0;
  std::uint64_t w1 = 0;

  friend constexpr auto operator<=>(const Uid128&, const Uid128&) = default;
};

// The fingerprint of a uid list; zero for an empty list.
using SetHash = Uid128;

// The three header lines of a list file, as the reader returns them; the
// uids follow, `count` of them.
struct ListHeader {
  std::uint32_t count = 0;
  std::uint32_t version = 0;
  Uid128 version_hash;

  friend bool operator==(const ListHeader&, const ListHeader&) = default;
};

// Why a decimal number or a hexadecimal group cannot be read.
enum class ParseIntErrorKind { Empty, InvalidDigit, PosOverflow };

[[nodiscard]] std::string_view parse_int_error_kind_name(
    ParseIntErrorKind kind);

}  // namespace uidlist
