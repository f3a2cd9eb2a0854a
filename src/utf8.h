// Well-formed UTF-8 as the Unicode standard defines it: shortest forms only,
// no surrogates, nothing above U+10FFFF, no sequence cut off.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace uidlist {

// True when every byte of `bytes` belongs to a well-formed sequence.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// Checks `bytes` as the next piece of a text read in pieces. Gives the
// number of bytes at its end (0 to 3) that begin a well-formed sequence
// the piece cuts off, to be checked again together with the next piece; or
// nothing when the piece holds a byte that no well-formed text can hold
// there.
[[nodiscard]] std::optional<std::size_t> check_utf8_piece(
    std::string_view bytes);

// Decodes the sequence at the start of `bytes`. Gives its length and stores
// the code point, or gives 0 when the bytes there do not begin a well-formed
// sequence (or `bytes` is empty).
[[nodiscard]] std::size_t decode_utf8(std::string_view bytes,
                                      char32_t& code_point);

}  // namespace uidlist
