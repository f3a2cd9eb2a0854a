// The display form must be reversible: reading its escapes back gives the
// bytes it was made from, whatever they were.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "display_form.h"

namespace {

// Turns the input into its display form, checks that the form holds no ASCII control byte, then
// undoes the escapes and compares the result with the input. The decoder here is written
// separately from the code under test and refuses forms it does not know. A refusal or a
// difference aborts, which the fuzzer records as a crash.
void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // U+00E9, for example: 0xE9 >> 6 is 3, giving 0xC3, and the low six bits, 0x29, give 0xA9.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The bytes a display form stands for, or nothing if it is not one.
std::optional<std::string> unescape(std::string_view shown) {
  // The length test keeps a lone quote from counting as both ends, and the size below from
  // wrapping under zero.
  if (shown.size() < 2 || shown.front() != '"' || shown.back() != '"') {
    return std::nullopt;
  }
  shown = shown.substr(1, shown.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] == '"') return std::nullopt;  // quotes are always escaped
    if (shown[i] != '\\') {
      out += shown[i];
      continue;
    }
    if (++i == shown.size()) return std::nullopt;
    switch (shown[i]) {
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case '0': out += '\0'; break;
      case 'x': {
        // Both digits must lie inside the text: with i on the x they are at i + 1 and i + 2.
        if (i + 2 >= shown.size()) return std::nullopt;
        out += static_cast<char>(
            std::stoi(std::string(shown.substr(i + 1, 2)), nullptr, 16));
        i += 2;
        break;
      }
      case 'u': {
        const std::size_t close = shown.find('}', i);
        if (i + 1 >= shown.size() || shown[i + 1] != '{' ||
            close == std::string_view::npos) {
          return std::nullopt;
        }
        append_utf8(out, static_cast<std::uint32_t>(std::stoul(
                             std::string(shown.substr(i + 2, close - i - 2)),
                             nullptr, 16)));
        // Left on the brace; the loop's own increment steps past it.
        i = close;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string shown = uidlist::quoted_display_form(bytes);
  for (const char c : shown) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would fail
    // the test. The decoder copies unescaped control bytes as they are, so only this loop catches
    // them.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
  }
  const std::optional<std::string> back = unescape(shown);
  if (!back || *back != bytes) std::abort();
  return 0;
}
