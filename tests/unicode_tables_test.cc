// The generated Unicode tables of the display form against ICU's data, over
// every code point: ICU is the independent source, used by this test only.
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include "display_form.h"

namespace uidlist {
namespace {

TEST(DisplayForm, EscapedCodePointsAgreeWithIcu) {
  constexpr unsigned kEscapedCategories =
      U_MASK(U_CONTROL_CHAR) | U_MASK(U_FORMAT_CHAR) | U_MASK(U_SURROGATE) |
      U_MASK(U_PRIVATE_USE_CHAR) | U_MASK(U_UNASSIGNED) |
      U_MASK(U_LINE_SEPARATOR) | U_MASK(U_PARAGRAPH_SEPARATOR) |
      U_MASK(U_SPACE_SEPARATOR);
  int mismatches = 0;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    const bool expected =
        c != 0x20 && ((U_MASK(u_charType(c)) & kEscapedCategories) != 0 ||
                      u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND));
    if (needs_unicode_escape(static_cast<char32_t>(c)) != expected &&
        ++mismatches <= 10) {
      ADD_FAILURE() << "U+" << std::hex << c << " expected " << expected;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace uidlist
