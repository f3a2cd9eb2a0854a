// The small list files the tests are made of: two uids, the set hashes
// they give, and the header around a body of uid lines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>

#include "uidlist_types.h"

namespace uidlist::fixtures {

inline const std::string kZero(32, '0');
inline const std::string kUidA = "00112233445566778899AABBCCDDEEFF";
inline const std::string kUidB = "FFEEDDCCBBAA99887766554433221100";
inline constexpr Uid128 kA{0x0011223344556677, 0x8899AABBCCDDEEFF};
inline constexpr Uid128 kB{0xFFEEDDCCBBAA9988, 0x7766554433221100};
// The set hashes of the lists A and A, B.
inline const std::string kHashA = "7E1DBEC87E1DBEC8522928206D50D7B0";
inline const std::string kHashAB = "BD460802500E5FE3A1BB0390DA815320";

// The three header lines, then `body` as it is.
inline std::string list(std::string_view count, std::string_view version,
                        std::string_view hash, std::string_view body) {
  std::string text = "count:";
  text += count;
  text += "\nversion:";
  text += version;
  text += "\nversion_hash:";
  text += hash;
  text += '\n';
  text += body;
  return text;
}

// A stale list of the one uid A in lower case, its stored hash zero, and
// that list as the tool rewrites it.
inline const std::string kStale =
    list("1", "7", kZero, "00112233445566778899aabbccddeeff\n");
inline const std::string kRewritten = list("1", "8", kHashA, kUidA + "\n");

// `uids` lines of random uids, in lower or upper case, the same for the
// same `seed`.
inline std::string random_uid_lines(int uids, std::uint64_t seed,
                                    bool upper = false) {
  std::mt19937_64 random(seed);
  std::string lines;
  char line[34];
  for (int i = 0; i < uids; ++i) {
    std::snprintf(line, sizeof line,
                  upper ? "%016llX%016llX\n" : "%016llx%016llx\n",
                  static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
    lines += line;
  }
  return lines;
}

// A stale list (its stored hash zero) of `uids` random uids in lower case,
// the same each time: big enough that reading or rewriting it takes many
// buffers.
inline std::string big_stale_list(int uids) {
  return list(std::to_string(uids), "1", kZero, random_uid_lines(uids, 7));
}

}  // namespace uidlist::fixtures
