#include "plain_hex.h"

#include <array>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace uidlist {
namespace {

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
namespace {

// Upper-case digits of the 16 nibbles in `nibbles` (each 0..15).
__m128i digits_of(__m128i nibbles) {
  const __m128i is_letter = _mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9));
  return _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')),
                      _mm_and_si128(is_letter, _mm_set1_epi8('A' - '0' - 10)));
}

}  // namespace

void encode_uid_upper(Uid128 value, char* out) {
  // The bytes in text order: each word most significant byte first.
  const __m128i bytes =
      _mm_set_epi64x(static_cast<long long>(__builtin_bswap64(value.w1)),
                     static_cast<long long>(__builtin_bswap64(value.w0)));
  const __m128i low_nibbles = _mm_set1_epi8(0x0F);
  const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), low_nibbles);
  const __m128i low = _mm_and_si128(bytes, low_nibbles);
  // High nibble first: digit 2i is byte i's high nibble, 2i+1 its low one.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   digits_of(_mm_unpacklo_epi8(high, low)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16),
                   digits_of(_mm_unpackhi_epi8(high, low)));
}
#else
std::optional<Uid128> decode_plain_digits(const char* text) {
  return decode_plain_digits_scalar(text);
}

void encode_uid_upper(Uid128 value, char* out) {
  encode_uid_upper_scalar(value, out);
}
#endif

void encode_uid_upper_scalar(Uid128 value, char* out) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (int i = 0; i < 16; ++i) {
    out[i] = kDigits[(value.w0 >> (60 - 4 * i)) & 0xF];
    out[16 + i] = kDigits[(value.w1 >> (60 - 4 * i)) & 0xF];
  }
}

}  // namespace uidlist
