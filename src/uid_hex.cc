/*
 * Turns 32 characters of text into a Uid128 and back. decode_uid tries the plain-digit decoder
 * first; only when that gives nothing does it go through decode_hex16 and uid_from_bytes, which
 * accept "+" groups and can say what is wrong. In the other direction uid_text sizes a string and
 * encode_uid_upper fills it, sixteen digits to a store with SSE2, otherwise through the portable
 * loop.
 */
#include "uid_hex.h"

#include "processor_kind.h"

namespace uidlist {
namespace {

constexpr char kUpperDigits[] = "0123456789ABCDEF";

// One group: two hexadecimal digits, or "+" and one digit.
std::expected<std::uint8_t, ParseIntErrorKind> decode_group(unsigned char hi,
                                                            unsigned char lo) {
  const std::uint8_t low = kHexDigitValue[lo];
  // The table gives 0xFF for a non-digit, so one comparison is enough. A "+" in second place fails
  // here too.
  if (low > 0xF) return std::unexpected(ParseIntErrorKind::InvalidDigit);
  if (hi == '+') return low;
  const std::uint8_t high = kHexDigitValue[hi];
  if (high > 0xF) return std::unexpected(ParseIntErrorKind::InvalidDigit);
  return static_cast<std::uint8_t>(high << 4 | low);
}

}  // namespace

std::expected<Bytes16, ParseIntErrorKind> decode_hex16(std::string_view text) {
  Bytes16 bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto group =
        decode_group(static_cast<unsigned char>(text[2 * i]),
                     static_cast<unsigned char>(text[2 * i + 1]));
    if (!group) return std::unexpected(group.error());
    bytes[i] = *group;
  }
  return bytes;
}

Uid128 uid_from_bytes(const Bytes16& bytes) {
  Uid128 uid;
  // Eight shifts push the first byte of each half up to the top of its word, which makes the read
  // big-endian on any processor.
  for (std::size_t i = 0; i < 8; ++i) {
    uid.w0 = (uid.w0 << 8) | bytes[i];
    uid.w1 = (uid.w1 << 8) | bytes[i + 8];
  }
  return uid;
}

std::optional<Uid128> decode_plain_digits_portable(const char* text) {
  std::uint64_t words[2] = {0, 0};
  std::uint8_t seen = 0;
  for (int word = 0; word < 2; ++word) {
    for (int i = 0; i < 16; ++i) {
      const std::uint8_t nibble =
          kHexDigitValue[static_cast<unsigned char>(text[16 * word + i])];
      // A digit leaves the upper four bits clear and 0xFF sets them, so one test after the loops
      // covers all 32 bytes. Until then `words` may hold garbage.
      seen |= nibble;
      words[word] = (words[word] << 4) | nibble;
    }
  }
  if (seen & 0xF0) return std::nullopt;
  return Uid128{words[0], words[1]};
}

void encode_uid_upper_portable(Uid128 value, char* out) {
  for (int i = 0; i < 16; ++i) {
    out[i] = kUpperDigits[(value.w0 >> (60 - 4 * i)) & 0xF];
    out[16 + i] = kUpperDigits[(value.w1 >> (60 - 4 * i)) & 0xF];
  }
}

#if UIDLIST_SSE2
namespace {

// Upper-case digits of the 16 nibbles in `nibbles` (each 0..15).
__m128i digits_of(__m128i nibbles) {
  const __m128i is_letter = _mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9));
  // Letters get 'A' - '0' - 10 = 7 more: nibble 10 becomes 10 + 48 + 7 = 65, 'A', while 9 stays at
  // 57, '9'.
  return _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')),
                      _mm_and_si128(is_letter, _mm_set1_epi8('A' - '0' - 10)));
}

}  // namespace

void encode_uid_upper(Uid128 value, char* out) {
  // The swaps put each word's most significant byte first in memory order; _mm_set_epi64x takes
  // the high half first, hence w1 before w0.
  const __m128i bytes =
      _mm_set_epi64x(static_cast<long long>(__builtin_bswap64(value.w1)),
                     static_cast<long long>(__builtin_bswap64(value.w0)));
  const __m128i low_nibbles = _mm_set1_epi8(0x0F);
  // The shift works on 16-bit lanes and drags in bits of the neighbouring byte, which the mask
  // removes.
  const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), low_nibbles);
  const __m128i low = _mm_and_si128(bytes, low_nibbles);
  // High nibble first: digit 2i is byte i's high nibble, 2i+1 its low one.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   digits_of(_mm_unpacklo_epi8(high, low)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16),
                   digits_of(_mm_unpackhi_epi8(high, low)));
}
#else
void encode_uid_upper(Uid128 value, char* out) {
  encode_uid_upper_portable(value, out);
}
#endif

std::expected<Uid128, ParseIntErrorKind> decode_uid(std::string_view text) {
  if (const std::optional<Uid128> plain = decode_plain_digits(text.data())) {
    return *plain;
  }
  const auto bytes = decode_hex16(text);
  if (!bytes) return std::unexpected(bytes.error());
  return uid_from_bytes(*bytes);
}

std::string uid_text(Uid128 value) {
  // The encoder writes exactly 32 characters and no terminator, so the string must have its full
  // length beforehand.
  std::string text(kUidTextLength, '0');
  encode_uid_upper(value, text.data());
  return text;
}

std::string encode_hex_upper(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    text += kUpperDigits[byte >> 4];
    text += kUpperDigits[byte & 0xF];
  }
  return text;
}

}  // namespace uidlist
