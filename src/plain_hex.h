// Encoding uids as 32 upper-case hexadecimal digits, and decoding the common
// form of a 32-digit hexadecimal text: plain digits in either case, with none
// of the "+" groups that the full decoder also reads. The decoder is the
// reader's fast path; anything else goes the long way.
#pragma once

#include <optional>

#include "uidlist_types.h"

namespace uidlist {

// The value of one hexadecimal digit (0-9, A-F, a-f), or -1.
[[nodiscard]] constexpr int hex_digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The value of the 32 digits at `text`, or nothing when any of the 32 bytes
// is not a hexadecimal digit. Vectorised where the processor allows.
[[nodiscard]] std::optional<Uid128> decode_plain_digits(const char* text);

// The same, one digit at a time: the reference for the vectorised form.
[[nodiscard]] std::optional<Uid128> decode_plain_digits_scalar(
    const char* text);

// Writes the 32 upper-case digits of `value` (w0 then w1, most significant
// first) to `out`. Vectorised where the processor allows.
void encode_uid_upper(Uid128 value, char* out);

// The same, one digit at a time: the reference for the vectorised form.
void encode_uid_upper_scalar(Uid128 value, char* out);

}  // namespace uidlist
