// The kinds of Windows system error codes, kept as data for the Windows
// build; the POSIX build only tests it.
#pragma once

#include <cstdint>

#include "uidlist_types.h"

namespace uidlist {

[[nodiscard]] RunErrorKind windows_error_kind(std::uint32_t code);

}  // namespace uidlist
