// Uids and hashes as hexadecimal text, both ways: the one table of digit
// values, the group decoder of the list format ("+A" reads as 0A), the fast
// path for the common form of 32 plain digits, and the upper-case encoder of
// the rewrite. Each vectorised path has a portable twin beside it, which
// the tests compare it with and which other processors run.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "processor_kind.h"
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
// is not a hexadecimal digit ("+" groups included).
[[nodiscard]] std::optional<Uid128> decode_plain_digits_portable(
    const char* text);

inline namespace UIDLIST_KIND {

#if UIDLIST_SSE2
// Hides `value` from the compiler, which then keeps it where it is instead
// of making it anew: in a loop with calls in it, a constant vector would be
// made again at every use, since vector registers do not survive a call.
template <typename Vector>
[[gnu::always_inline]] inline void keep_made(Vector& value) {
  asm("" : "+x"(value));
}
#endif

// decode_plain_digits_portable in the form of the kind of processor
// compiled for: the value of the 32 digits at `text`, or nothing when any
// of them is not a hexadecimal digit. A reading loop makes one decoder
// before it starts, with its constants.
//
// The nibble values of the digits come from wrapping differences, so that
// one unsigned comparison tells a range: a digit is at most 9 above '0', a
// letter (lower-cased by setting bit 0x20, which takes only A-F and a-f to
// a-f) at most 5 above 'a'. For a digit the letter's value is far above 15,
// and for a letter the digit's above its own, so the smaller of the two is
// the nibble.
class PlainDigits {
 public:
#if UIDLIST_SSE2
  [[gnu::always_inline]] PlainDigits() {
    keep_made(zero_);
    keep_made(lower_);
    keep_made(a_);
    keep_made(nine_);
    keep_made(five_);
    keep_made(ten_);
    keep_made(join_);
#if UIDLIST_AVX2
    keep_made(order_);
#endif
  }
#endif

  // A uid as the decoder makes it, and uid_of() gives its value. With SSE2,
  // and with AVX2, one vector register, which the reading loop carries from
  // one line to the next; uid_of() moves it to general registers only when
  // the uid is handed on. The portable decoder's is the value itself.
#if UIDLIST_AVX2
  // The two words side by side, w0 in the low qword.
  using Decoded = __m128i;
  [[nodiscard, gnu::always_inline]] static Uid128 uid_of(Decoded decoded) {
    return Uid128{static_cast<std::uint64_t>(decoded[0]),
                  static_cast<std::uint64_t>(decoded[1])};
  }
#elif UIDLIST_SSE2
  // The bytes of the two words, w0's in the low qword, each word's most
  // significant first.
  using Decoded = __m128i;
  [[nodiscard, gnu::always_inline]] static Uid128 uid_of(Decoded decoded) {
    // x86 is little-endian: the byte swaps turn each word's bytes into
    // its value.
    const auto w0 = static_cast<std::uint64_t>(_mm_cvtsi128_si64(decoded));
    const auto w1 = static_cast<std::uint64_t>(
        _mm_cvtsi128_si64(_mm_unpackhi_epi64(decoded, decoded)));
    return Uid128{__builtin_bswap64(w0), __builtin_bswap64(w1)};
  }
#else
  using Decoded = Uid128;
  [[nodiscard, gnu::always_inline]] static Uid128 uid_of(Decoded decoded) {
    return decoded;
  }
#endif

  [[nodiscard, gnu::always_inline]] std::optional<Uid128> operator()(
      const char* text) const {
    Decoded decoded;
    if (!decode(text, decoded)) return std::nullopt;
    return uid_of(decoded);
  }

  // The 32 digits at `text` into `decoded`: false, and `decoded` left as
  // it was, when any of them is not a hexadecimal digit.
  [[nodiscard, gnu::always_inline]] bool decode(const char* text,
                                                Decoded& decoded) const {
#if UIDLIST_AVX2
    __m256i invalid;
    const __m256i nibbles = nibbles_of(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text)), invalid);
    if (!_mm256_testz_si256(invalid, invalid)) return false;
    // Each pair of nibbles, high first, to one byte in a 16-bit lane, eight
    // to a word (w0 in the low half, w1 in the high), most significant
    // first; then each word's bytes reversed into its half's low qword,
    // and the two words side by side, w0 first: a fold that takes the uid
    // as a vector finds it made.
    const __m256i words =
        _mm256_shuffle_epi8(_mm256_maddubs_epi16(nibbles, join_), order_);
    decoded = _mm256_castsi256_si128(
        _mm256_permute4x64_epi64(words, _MM_SHUFFLE(2, 0, 2, 0)));
    return true;
#elif UIDLIST_SSE2
    __m128i invalid_first, invalid_second;
    const __m128i first = nibbles_of(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(text)), invalid_first);
    const __m128i second =
        nibbles_of(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 16)),
                   invalid_second);
    const __m128i invalid = _mm_or_si128(invalid_first, invalid_second);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(invalid, _mm_setzero_si128())) !=
        0xFFFF) {
      return false;
    }
    // Each pair of nibbles, high first, to one byte, eight to a word, most
    // significant first.
    decoded = _mm_packus_epi16(joined_pairs(first), joined_pairs(second));
    return true;
#else
    const std::optional<Uid128> uid = decode_plain_digits_portable(text);
    if (uid) decoded = *uid;
    return uid.has_value();
#endif
  }

 private:
#if UIDLIST_AVX2
  using Digits = __m256i;
  [[gnu::always_inline]] Digits nibbles_of(Digits text, Digits& invalid) const {
    const Digits digit = _mm256_sub_epi8(text, zero_);
    const Digits letter = _mm256_sub_epi8(_mm256_or_si256(text, lower_), a_);
    invalid = _mm256_min_epu8(_mm256_subs_epu8(digit, nine_),
                              _mm256_subs_epu8(letter, five_));
    return _mm256_min_epu8(digit, _mm256_add_epi8(letter, ten_));
  }
  static Digits bytes_of(char c) { return _mm256_set1_epi8(c); }
  static constexpr char kNone = -1;
#elif UIDLIST_SSE2
  using Digits = __m128i;
  [[gnu::always_inline]] Digits nibbles_of(Digits text, Digits& invalid) const {
    const Digits digit = _mm_sub_epi8(text, zero_);
    const Digits letter = _mm_sub_epi8(_mm_or_si128(text, lower_), a_);
    invalid =
        _mm_min_epu8(_mm_subs_epu8(digit, nine_), _mm_subs_epu8(letter, five_));
    return _mm_min_epu8(digit, _mm_add_epi8(letter, ten_));
  }
  // The nibble pairs of 16 lanes, high nibble first, in the low byte of
  // each 16-bit lane.
  [[gnu::always_inline]] Digits joined_pairs(Digits nibbles) const {
    return _mm_and_si128(
        _mm_or_si128(_mm_slli_epi16(nibbles, 4), _mm_srli_epi16(nibbles, 8)),
        join_);
  }
  static Digits bytes_of(char c) { return _mm_set1_epi8(c); }
#endif
#if UIDLIST_SSE2
  Digits zero_ = bytes_of('0');
  Digits lower_ = bytes_of(0x20);
  Digits a_ = bytes_of('a');
  Digits nine_ = bytes_of(9);
  Digits five_ = bytes_of(5);
  Digits ten_ = bytes_of(10);
#endif
#if UIDLIST_AVX2
  // The multipliers of the nibble pairs (16, 1), and the bytes of each
  // word in reverse.
  Digits join_ = _mm256_set1_epi16(0x0110);
  Digits order_ =
      _mm256_setr_epi8(14, 12, 10, 8, 6, 4, 2, 0, kNone, kNone, kNone, kNone,
                       kNone, kNone, kNone, kNone, 14, 12, 10, 8, 6, 4, 2, 0,
                       kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone);
#elif UIDLIST_SSE2
  // The low byte of each 16-bit lane.
  Digits join_ = _mm_set1_epi16(0x00FF);
#endif
};

// One uid's plain digits, with a decoder of its own.
[[nodiscard, gnu::always_inline]] inline std::optional<Uid128>
decode_plain_digits(const char* text) {
  return PlainDigits()(text);
}

}  // namespace UIDLIST_KIND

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
