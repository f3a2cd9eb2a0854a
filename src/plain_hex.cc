#include "plain_hex.h"

#include <array>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace uidlist {
namespace {

constexpr int hex_digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The value of each hexadecimal digit; 0xFF for every other byte.
constexpr std::array<std::uint8_t, 256> kNibble = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    const int value = hex_digit_value(static_cast<unsigned char>(c));
    table[c] = value < 0 ? 0xFF : static_cast<std::uint8_t>(value);
  }
  return table;
}();

}  // namespace

std::optional<Uid128> decode_plain_digits_scalar(const char* text) {
  std::uint64_t words[2] = {0, 0};
  std::uint8_t seen = 0;
  for (int word = 0; word < 2; ++word) {
    for (int i = 0; i < 16; ++i) {
      const std::uint8_t nibble =
          kNibble[static_cast<unsigned char>(text[16 * word + i])];
      seen |= nibble;
      words[word] = (words[word] << 4) | nibble;
    }
  }
  if (seen & 0xF0) return std::nullopt;
  return Uid128{words[0], words[1]};
}

#if defined(__SSE2__)
namespace {

// Nibble values of 16 digits at once; `valid` gets the lanes that held one.
__m128i nibbles_of(__m128i text, __m128i& valid) {
  const auto bytes = [](char c) { return _mm_set1_epi8(c); };
  // Bytes from 0x80 up are negative here, and so outside both ranges.
  const __m128i is_digit = _mm_and_si128(_mm_cmpgt_epi8(text, bytes('0' - 1)),
                                         _mm_cmplt_epi8(text, bytes('9' + 1)));
  const __m128i lower = _mm_or_si128(text, bytes(0x20));
  const __m128i is_letter =
      _mm_and_si128(_mm_cmpgt_epi8(lower, bytes('a' - 1)),
                    _mm_cmplt_epi8(lower, bytes('f' + 1)));
  valid = _mm_or_si128(is_digit, is_letter);
  return _mm_or_si128(
      _mm_and_si128(is_digit, _mm_sub_epi8(text, bytes('0'))),
      _mm_and_si128(is_letter, _mm_sub_epi8(lower, bytes('a' - 10))));
}

// Joins the nibble pairs of 16 lanes into 8 bytes, high nibble first, in
// the low half of each 16-bit lane.
__m128i join_nibble_pairs(__m128i nibbles) {
  const __m128i high =
      _mm_slli_epi16(_mm_and_si128(nibbles, _mm_set1_epi16(0x00FF)), 4);
  return _mm_or_si128(high, _mm_srli_epi16(nibbles, 8));
}

}  // namespace

std::optional<Uid128> decode_plain_digits(const char* text) {
  __m128i valid_first, valid_second;
  const __m128i first = nibbles_of(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(text)), valid_first);
  const __m128i second =
      nibbles_of(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 16)),
                 valid_second);
  if (_mm_movemask_epi8(_mm_and_si128(valid_first, valid_second)) != 0xFFFF) {
    return std::nullopt;
  }
  const __m128i bytes =
      _mm_packus_epi16(join_nibble_pairs(first), join_nibble_pairs(second));
  std::uint64_t words[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(words), bytes);
  // The bytes stand in text order; each word reads them big-endian.
  return Uid128{__builtin_bswap64(words[0]), __builtin_bswap64(words[1])};
}
#else
std::optional<Uid128> decode_plain_digits(const char* text) {
  return decode_plain_digits_scalar(text);
}
#endif

}  // namespace uidlist
