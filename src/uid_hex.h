// Uids and hashes as hexadecimal text, both ways: the one table of digit
// values, the group decoder of the list format ("+A" reads as 0A), the fast
// path for the common form of 32 plain digits, and the upper-case encoder of
// the rewrite. Each vectorised path has a portable twin beside it, which
// the tests compare it with and which non-x86 builds run.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sse2.h"
#include "uidlist_types.h"

namespace uidlist {

// The length of the text form of a uid.
inline constexpr std::size_t kUidTextLength = 32;

// The value of each byte as a hexadecimal digit (0-9, A-F, a-f); 0xFF for
// every other byte.
inline constexpr std::array<std::uint8_t, 256> kHexDigitValue = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    if (c >= '0' && c <= '9') {
      table[c] = static_cast<std::uint8_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      table[c] = static_cast<std::uint8_t>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      table[c] = static_cast<std::uint8_t>(c - 'a' + 10);
    } else {
      table[c] = 0xFF;
    }
  }
  return table;
}();

using Bytes16 = std::array<std::uint8_t, 16>;

// Decodes the first 32 bytes of `text` as 16 two-byte groups, each two
// hexadecimal digits or "+" and one digit. `text` must hold at least 32
// bytes; nothing after byte 31 is looked at.
[[nodiscard]] std::expected<Bytes16, ParseIntErrorKind> decode_hex16(
    std::string_view text);

// w0 from bytes 0..7 and w1 from bytes 8..15, each read big-endian.
[[nodiscard]] Uid128 uid_from_bytes(const Bytes16& bytes);

// The value of the 32 digits at `text`, or nothing when any of the 32 bytes
// is not a hexadecimal digit ("+" groups included): the portable form of
// decode_plain_digits below.
[[nodiscard]] std::optional<Uid128> decode_plain_digits_portable(
    const char* text);

#if UIDLIST_SSE2
namespace hex_sse2 {

// The nibble values of 16 digits at once; `invalid` gets a nonzero lane
// for each byte that is not a digit. Differences wrap around, so a single
// unsigned comparison tells a range: a digit is at most 9 above '0', a
// letter (lower-cased by setting bit 0x20, which only A-F and a-f take to
// a-f) at most 5 above 'a'. For a digit, the letter's value is far above
// 15 and for a letter the digit's is above its own, so the smaller of the
// two is the nibble.
[[gnu::always_inline]] inline __m128i nibbles_of(__m128i text,
                                                 __m128i& invalid) {
  const auto bytes = [](char c) { return _mm_set1_epi8(c); };
  const __m128i digit = _mm_sub_epi8(text, bytes('0'));
  const __m128i letter =
      _mm_sub_epi8(_mm_or_si128(text, bytes(0x20)), bytes('a'));
  invalid = _mm_min_epu8(_mm_subs_epu8(digit, bytes(9)),
                         _mm_subs_epu8(letter, bytes(5)));
  return _mm_min_epu8(digit, _mm_add_epi8(letter, bytes(10)));
}

// Joins the nibble pairs of 16 lanes into 8 bytes, high nibble first, in
// the low half of each 16-bit lane.
[[gnu::always_inline]] inline __m128i join_nibble_pairs(__m128i nibbles) {
  return _mm_and_si128(
      _mm_or_si128(_mm_slli_epi16(nibbles, 4), _mm_srli_epi16(nibbles, 8)),
      _mm_set1_epi16(0x00FF));
}

}  // namespace hex_sse2

// decode_plain_digits_portable, vectorised, and inline: the reader decodes
// every uid line with it. x86 is little-endian: the byte swaps below turn
// the words' memory order into the text's.
[[nodiscard, gnu::always_inline]] inline std::optional<Uid128>
decode_plain_digits(const char* text) {
  using hex_sse2::join_nibble_pairs;
  using hex_sse2::nibbles_of;
  __m128i invalid_first, invalid_second;
  const __m128i first = nibbles_of(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(text)), invalid_first);
  const __m128i second =
      nibbles_of(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 16)),
                 invalid_second);
  const __m128i invalid = _mm_or_si128(invalid_first, invalid_second);
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(invalid, _mm_setzero_si128())) !=
      0xFFFF) {
    return std::nullopt;
  }
  const __m128i bytes =
      _mm_packus_epi16(join_nibble_pairs(first), join_nibble_pairs(second));
  const auto high = static_cast<std::uint64_t>(_mm_cvtsi128_si64(bytes));
  const auto low = static_cast<std::uint64_t>(
      _mm_cvtsi128_si64(_mm_unpackhi_epi64(bytes, bytes)));
  return Uid128{__builtin_bswap64(high), __builtin_bswap64(low)};
}

#if UIDLIST_AVX2
// decode_plain_digits with all 32 digits in one AVX2 register, for the
// reading loop compiled for AVX2; only where processor_has_avx2() says
// so. The uid comes in a register, as the AVX2 fold takes it.
[[nodiscard, gnu::target("avx2"),
  gnu::always_inline]] inline std::optional<UidInRegister>
decode_plain_digits_avx2(const char* text) {
  const __m256i digits =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text));
  // As nibbles_of, on 32 lanes.
  const __m256i digit = _mm256_sub_epi8(digits, _mm256_set1_epi8('0'));
  const __m256i letter = _mm256_sub_epi8(
      _mm256_or_si256(digits, _mm256_set1_epi8(0x20)), _mm256_set1_epi8('a'));
  const __m256i invalid =
      _mm256_min_epu8(_mm256_subs_epu8(digit, _mm256_set1_epi8(9)),
                      _mm256_subs_epu8(letter, _mm256_set1_epi8(5)));
  if (!_mm256_testz_si256(invalid, invalid)) return std::nullopt;
  const __m256i nibbles =
      _mm256_min_epu8(digit, _mm256_add_epi8(letter, _mm256_set1_epi8(10)));
  // Each pair of nibbles, high first, to one byte in a 16-bit lane, eight
  // to a word (w0 in the low half, w1 in the high), most significant
  // first; then each word's bytes reversed into its half's low qword, and
  // the two qwords joined.
  const __m256i pairs =
      _mm256_maddubs_epi16(nibbles, _mm256_set1_epi16(0x0110));
  constexpr char kNone = -1;
  const __m256i reversed = _mm256_shuffle_epi8(
      pairs,
      _mm256_setr_epi8(14, 12, 10, 8, 6, 4, 2, 0, kNone, kNone, kNone, kNone,
                       kNone, kNone, kNone, kNone, 14, 12, 10, 8, 6, 4, 2, 0,
                       kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone));
  return UidInRegister{_mm256_castsi256_si128(
      _mm256_permute4x64_epi64(reversed, _MM_SHUFFLE(3, 1, 2, 0)))};
}

#endif

#else
[[nodiscard, gnu::always_inline]] inline std::optional<Uid128>
decode_plain_digits(const char* text) {
  return decode_plain_digits_portable(text);
}
#endif

// decode_plain_digits, and decode_hex16 for the texts it does not take.
// `text` must hold at least 32 bytes.
[[nodiscard]] std::expected<Uid128, ParseIntErrorKind> decode_uid(
    std::string_view text);

// Writes the 32 upper-case digits of `value` (w0 then w1, most significant
// first) to `out`. Vectorised where the processor allows.
void encode_uid_upper(Uid128 value, char* out);
void encode_uid_upper_portable(Uid128 value, char* out);

// The 32-digit text form of `value`.
[[nodiscard]] std::string uid_text(Uid128 value);

// Two upper-case hexadecimal digits per byte, high nibble first.
[[nodiscard]] std::string encode_hex_upper(std::span<const std::uint8_t> bytes);

}  // namespace uidlist
