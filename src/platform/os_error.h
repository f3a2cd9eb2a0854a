// What the operating system says about one of its error codes.
#pragma once

#include <string>

#include "uidlist_types.h"

namespace uidlist {

// The kind of the condition that the code denotes.
[[nodiscard]] RunErrorKind os_error_kind(int code);

// The system's own text for the code, trailing white space removed.
[[nodiscard]] std::string os_error_text(int code);

}  // namespace uidlist
