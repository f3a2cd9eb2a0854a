#include "utf8.h"

#include <cstdint>
#include <cstring>

namespace uidlist {

namespace {

// What the lead byte of a sequence says: its length, the range its second
// byte must lie in (which rules out overlong forms, surrogates and values
// above U+10FFFF) and the bits it carries. Length 0: no lead byte.
struct Lead {
  std::size_t length = 0;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  char32_t bits = 0;
};

Lead lead_of(unsigned char b0) {
  using U = unsigned char;
  if (b0 >= 0xC2 && b0 <= 0xDF) return {2, 0x80, 0xBF, b0 & 0x1Fu};
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    return {3, U(b0 == 0xE0 ? 0xA0 : 0x80), U(b0 == 0xED ? 0x9F : 0xBF),
            b0 & 0x0Fu};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    return {4, U(b0 == 0xF0 ? 0x90 : 0x80), U(b0 == 0xF4 ? 0x8F : 0xBF),
            b0 & 0x07u};
  }
  return {};
}

// Whether the bytes after the lead at p[1] .. p[count - 1] are what a
// well-formed sequence has there.
bool tail_fits(const Lead& lead, const unsigned char* p, std::size_t count) {
  if (count > 1 && (p[1] < lead.second_low || p[1] > lead.second_high)) {
    return false;
  }
  for (std::size_t i = 2; i < count; ++i) {
    if ((p[i] & 0xC0) != 0x80) return false;
  }
  return true;
}

// Eight bytes at a time while none has its top bit set, four words to a
// round: the common case of a list file.
const char* skip_ascii(const char* p, const char* end) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  while (end - p >= 32) {
    std::uint64_t words[4];
    std::memcpy(words, p, sizeof words);
    if ((words[0] | words[1] | words[2] | words[3]) & kHighBits) break;
    p += 32;
  }
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if (word & kHighBits) break;
    p += 8;
  }
  return p;
}

}  // namespace

std::size_t decode_utf8(std::string_view bytes, char32_t& code_point) {
  if (bytes.empty()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (p[0] < 0x80) {
    code_point = p[0];
    return 1;
  }
  const Lead lead = lead_of(p[0]);
  if (lead.length == 0 || bytes.size() < lead.length ||
      !tail_fits(lead, p, lead.length)) {
    return 0;
  }
  char32_t value = lead.bits;
  for (std::size_t i = 1; i < lead.length; ++i) {
    value = (value << 6) | (p[i] & 0x3F);
  }
  code_point = value;
  return lead.length;
}

std::optional<std::size_t> check_utf8_piece(std::string_view bytes) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p != end) {
    p = skip_ascii(p, end);
    if (p == end) break;
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    const auto left = static_cast<std::size_t>(end - p);
    char32_t ignored;
    const std::size_t length = decode_utf8(std::string_view(p, left), ignored);
    if (length == 0) {
      const auto* u = reinterpret_cast<const unsigned char*>(p);
      const Lead lead = lead_of(u[0]);
      if (lead.length > left && tail_fits(lead, u, left)) return left;
      return std::nullopt;
    }
    p += length;
  }
  return 0;
}

bool is_valid_utf8(std::string_view bytes) {
  return check_utf8_piece(bytes) == std::size_t{0};
}

}  // namespace uidlist
