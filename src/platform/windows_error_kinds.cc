/*
 * Sorts a Windows system error code into one of the program's own error kinds by binary search in
 * a constant table built at compile time. The lookup keeps no state and makes no system call, so
 * it can be called from any thread and on any platform. Several codes may share one kind, and a
 * code without an entry still gets an answer, so callers have no failure to handle.
 */
#include "platform/windows_error_kinds.h"

#include <algorithm>
#include <utility>

namespace uidlist {
namespace {

using K = RunErrorKind;

// Sorted by code, so a lookup is a binary search. Every code not listed is
// Uncategorized (32, a file in use by another program, among them).
constexpr std::pair<std::uint32_t, RunErrorKind> kTable[] = {
    {2, K::NotFound},
    {3, K::NotFound},
    {5, K::PermissionDenied},
    {8, K::OutOfMemory},
    {14, K::OutOfMemory},
    {15, K::NotFound},
    {17, K::CrossesDevices},
    {19, K::ReadOnlyFilesystem},
    {39, K::StorageFull},
    {53, K::NotFound},
    {67, K::NotFound},
    {80, K::AlreadyExists},
    {87, K::InvalidInput},
    {109, K::BrokenPipe},
    {112, K::StorageFull},
    {120, K::Unsupported},
    {121, K::TimedOut},
    {123, K::InvalidFilename},
    {132, K::NotSeekable},
    {145, K::DirectoryNotEmpty},
    {161, K::InvalidFilename},
    {170, K::ResourceBusy},
    {183, K::AlreadyExists},
    {206, K::InvalidFilename},
    {223, K::FileTooLarge},
    {232, K::BrokenPipe},
    {258, K::TimedOut},
    {267, K::NotADirectory},
    {336, K::IsADirectory},
    {594, K::TimedOut},
    {995, K::TimedOut},
    {1053, K::TimedOut},
    {1121, K::TimedOut},
    {1131, K::Deadlock},
    {1142, K::TooManyLinks},
    {1231, K::NetworkUnreachable},
    {1232, K::HostUnreachable},
    {1295, K::QuotaExceeded},
    {1460, K::TimedOut},
    {1921, K::FilesystemLoop},
    {5910, K::TimedOut},
    {7012, K::TimedOut},
    {7040, K::TimedOut},
    {8014, K::TimedOut},
    {8226, K::TimedOut},
    {9705, K::TimedOut},
    {10013, K::PermissionDenied},
    {10022, K::InvalidInput},
    {10035, K::WouldBlock},
    {10048, K::AddrInUse},
    {10049, K::AddrNotAvailable},
    {10050, K::NetworkDown},
    {10051, K::NetworkUnreachable},
    {10053, K::ConnectionAborted},
    {10054, K::ConnectionReset},
    {10057, K::NotConnected},
    {10060, K::TimedOut},
    {10061, K::ConnectionRefused},
    {10065, K::HostUnreachable},
    {10069, K::QuotaExceeded},
    {13805, K::TimedOut},
    {15402, K::TimedOut},
    {15403, K::TimedOut},
};

// Stops the build when an entry is added out of order, since the binary search could then miss
// codes that are listed. Equal neighbours pass, and the lookup would take the first of them.
static_assert(std::ranges::is_sorted(kTable, {}, [](const auto& entry) {
  return entry.first;
}));

}  // namespace

RunErrorKind windows_error_kind(std::uint32_t code) {
  // Finds the first entry whose code is not below the one asked for, which need not be a match: 32
  // lands on 39 and so falls through to Uncategorized, and a code above 15403 lands on the end,
  // which must be ruled out before the entry is read.
  const auto* it = std::ranges::lower_bound(
      kTable, code, {}, [](const auto& entry) { return entry.first; });
  if (it != std::ranges::end(kTable) && it->first == code) return it->second;
  return K::Uncategorized;
}

}  // namespace uidlist
