/*
 * Checks how a run's failure becomes text and how system error codes are sorted into kinds. An
 * error is built from a kind alone, from a kind with a message, or from a system code, and
 * describe() renders each in its own form: Kind(...), Error { ... } or Os { ... }. Later tests
 * skip the error object and call the functions for kind and text directly with raw codes. POSIX
 * cases are compiled only off Windows, where the system supplies their codes and wording, while
 * the fixed Windows table is plain number lookup and is tested everywhere. The tests share no
 * state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "platform/os_error.h"
#include "platform/windows_error_kinds.h"
#include "uidlist_types.h"

namespace uidlist {
namespace {

using K = RunErrorKind;

TEST(RunError, DescribesEachForm) {
  EXPECT_EQ(RunError::from_kind(K::InvalidData).describe(),
            "Kind(InvalidData)");
  EXPECT_EQ(RunError::from_kind(K::InvalidFilename).describe(),
            "Kind(InvalidFilename)");
  // The message is passed as a constant but expected as literal text, so rewording the constant
  // fails here instead of silently changing what users see.
  EXPECT_EQ(
      RunError::with_message(K::InvalidData, kInvalidUtf8Message).describe(),
      R"(Error { kind: InvalidData, message: "stream did not contain valid UTF-8" })");
  EXPECT_EQ(
      RunError::with_message(K::WriteZero, kWriteZeroMessage).describe(),
      R"(Error { kind: WriteZero, message: "failed to write whole buffer" })");
}

// Every kind's name as an error line prints it, written out here rather
// than derived, so that two names swapped in the tool's table fail; the
// table below lists the kinds in their declared order, each once.
TEST(RunError, EveryKindHasItsOwnName) {
  const std::pair<K, std::string_view> names[] = {
      {K::NotFound, "NotFound"},
      {K::PermissionDenied, "PermissionDenied"},
      {K::ConnectionRefused, "ConnectionRefused"},
      {K::ConnectionReset, "ConnectionReset"},
      {K::HostUnreachable, "HostUnreachable"},
      {K::NetworkUnreachable, "NetworkUnreachable"},
      {K::ConnectionAborted, "ConnectionAborted"},
      {K::NotConnected, "NotConnected"},
      {K::AddrInUse, "AddrInUse"},
      {K::AddrNotAvailable, "AddrNotAvailable"},
      {K::NetworkDown, "NetworkDown"},
      {K::BrokenPipe, "BrokenPipe"},
      {K::AlreadyExists, "AlreadyExists"},
      {K::WouldBlock, "WouldBlock"},
      {K::NotADirectory, "NotADirectory"},
      {K::IsADirectory, "IsADirectory"},
      {K::DirectoryNotEmpty, "DirectoryNotEmpty"},
      {K::ReadOnlyFilesystem, "ReadOnlyFilesystem"},
      {K::FilesystemLoop, "FilesystemLoop"},
      {K::StaleNetworkFileHandle, "StaleNetworkFileHandle"},
      {K::InvalidInput, "InvalidInput"},
      {K::InvalidData, "InvalidData"},
      {K::TimedOut, "TimedOut"},
      {K::WriteZero, "WriteZero"},
      {K::StorageFull, "StorageFull"},
      {K::NotSeekable, "NotSeekable"},
      {K::QuotaExceeded, "QuotaExceeded"},
      {K::FileTooLarge, "FileTooLarge"},
      {K::ResourceBusy, "ResourceBusy"},
      {K::ExecutableFileBusy, "ExecutableFileBusy"},
      {K::Deadlock, "Deadlock"},
      {K::CrossesDevices, "CrossesDevices"},
      {K::TooManyLinks, "TooManyLinks"},
      {K::InvalidFilename, "InvalidFilename"},
      {K::ArgumentListTooLong, "ArgumentListTooLong"},
      {K::Interrupted, "Interrupted"},
      {K::Unsupported, "Unsupported"},
      {K::UnexpectedEof, "UnexpectedEof"},
      {K::OutOfMemory, "OutOfMemory"},
      {K::InProgress, "InProgress"},
      {K::Other, "Other"},
      {K::Uncategorized, "Uncategorized"},
  };
  // This holds only while Uncategorized is the last kind and the values run from 0 without gaps:
  // it is 41, so 42 rows are needed. A new kind declared before it without a row here makes the
  // sizes differ.
  ASSERT_EQ(std::size(names), static_cast<std::size_t>(K::Uncategorized) + 1);
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const auto& [kind, name] = names[i];
    // Row i must hold the kind whose value is i. Together with the size check, this proves that no
    // kind is missing or listed twice. It stops the test because one shifted row would put all the
    // later ones out of step too.
    ASSERT_EQ(static_cast<std::size_t>(kind), i) << name;
    EXPECT_EQ(RunError::from_kind(kind).describe(),
              "Kind(" + std::string(name) + ")");
  }
}

#if defined(_WIN32)
// Windows codes take their kind from the fixed table and their text from
// the system, whose wording differs between Windows and Wine.
TEST(RunError, DescribesWindowsErrors) {
  const std::string described = RunError::from_os_code(2).describe();
  EXPECT_TRUE(
      described.starts_with(R"(Os { code: 2, kind: NotFound, message: ")"))
      << described;
  // With the prefix above, this pins everything except the system's wording between the quotes.
  EXPECT_TRUE(described.ends_with("\" }")) << described;
  EXPECT_EQ(RunError::from_os_code(5).kind(), K::PermissionDenied);
  EXPECT_EQ(RunError::from_os_code(32).kind(), K::Uncategorized);
}
#else
TEST(RunError, DescribesPosixErrors) {
  EXPECT_EQ(
      RunError::from_os_code(ENOENT).describe(),
      R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })");
  EXPECT_EQ(
      RunError::from_os_code(ENOSPC).describe(),
      R"(Os { code: 28, kind: StorageFull, message: "No space left on device" })");
}

// The number stays in the output even when no kind fits, so an unfamiliar failure can still be
// looked up.
TEST(RunError, OsCodesWithoutAKindAreUncategorizedWithTheSystemText) {
  const RunError error = RunError::from_os_code(9999);
  EXPECT_EQ(error.kind(), K::Uncategorized);
  EXPECT_EQ(
      error.describe(),
      R"(Os { code: 9999, kind: Uncategorized, message: "Unknown error 9999" })");
}

TEST(OsErrorKind, FollowsThePosixCondition) {
  // Several codes may share a kind, as EACCES and EPERM do. The last two rows are real errors that
  // have no kind of their own and must come out as Uncategorized.
  const std::pair<int, K> cases[] = {
      {ENOENT, K::NotFound},
      {EACCES, K::PermissionDenied},
      {EPERM, K::PermissionDenied},
      {ENOSPC, K::StorageFull},
      {EISDIR, K::IsADirectory},
      {ENOTDIR, K::NotADirectory},
      {ELOOP, K::FilesystemLoop},
      {ENAMETOOLONG, K::InvalidFilename},
      {EROFS, K::ReadOnlyFilesystem},
      {EPIPE, K::BrokenPipe},
      {EDQUOT, K::QuotaExceeded},
      {EFBIG, K::FileTooLarge},
      {EXDEV, K::CrossesDevices},
      {ENOMEM, K::OutOfMemory},
      {EINTR, K::Interrupted},
      {EAGAIN, K::WouldBlock},
      {ETXTBSY, K::ExecutableFileBusy},
      {E2BIG, K::ArgumentListTooLong},
      {EADDRINUSE, K::AddrInUse},
      {EADDRNOTAVAIL, K::AddrNotAvailable},
      {EBUSY, K::ResourceBusy},
      {ECONNABORTED, K::ConnectionAborted},
      {ECONNREFUSED, K::ConnectionRefused},
      {ECONNRESET, K::ConnectionReset},
      {EDEADLK, K::Deadlock},
      {EEXIST, K::AlreadyExists},
      {EHOSTUNREACH, K::HostUnreachable},
      {EINPROGRESS, K::InProgress},
      {EINVAL, K::InvalidInput},
      {EMLINK, K::TooManyLinks},
      {ENETDOWN, K::NetworkDown},
      {ENETUNREACH, K::NetworkUnreachable},
      {ENOSYS, K::Unsupported},
      {ENOTCONN, K::NotConnected},
      {ENOTEMPTY, K::DirectoryNotEmpty},
      {ESPIPE, K::NotSeekable},
      {ESTALE, K::StaleNetworkFileHandle},
      {ETIMEDOUT, K::TimedOut},
      {EXDEV, K::CrossesDevices},
      {EIO, K::Uncategorized},
      {ENXIO, K::Uncategorized},
  };
  for (const auto& [code, kind] : cases) {
    EXPECT_EQ(os_error_kind(code), kind) << code;
  }
}

TEST(OsErrorText, IsTheSystemTextWithoutTrailingSpace) {
  EXPECT_EQ(os_error_text(EACCES), "Permission denied");
  EXPECT_EQ(os_error_text(EIO), "Input/output error");
  // Every text the system has comes without white space at its end.
  for (int code = 0; code < 200; ++code) {
    // The range takes in 0 and numbers that stand for no error, and these must yield a text as
    // well.
    const std::string text = os_error_text(code);
    EXPECT_FALSE(text.empty()) << code;
    // A failed EXPECT does not end the test, and back() on an empty string is undefined, so the
    // emptiness is tested again.
    if (!text.empty()) {
      // isspace is undefined for negative values other than EOF, which a byte above 127 becomes
      // where char is signed; hence the cast.
      EXPECT_FALSE(std::isspace(static_cast<unsigned char>(text.back())))
          << code;
    }
  }
}

#endif

TEST(WindowsErrorKind, FollowsTheFixedTable) {
  // Neighbouring codes show that the match is exact: 15403 is TimedOut but 15404 is not, and 4 has
  // no kind though 3 and 5 do. The codes are unsigned 32-bit numbers, so 0 and 0xFFFFFFFF are the
  // two ends of the range, and both fall through to Uncategorized.
  const std::pair<std::uint32_t, K> cases[] = {
      {2, K::NotFound},
      {3, K::NotFound},
      {67, K::NotFound},
      {5, K::PermissionDenied},
      {10013, K::PermissionDenied},
      {14, K::OutOfMemory},
      {17, K::CrossesDevices},
      {19, K::ReadOnlyFilesystem},
      {112, K::StorageFull},
      {183, K::AlreadyExists},
      {232, K::BrokenPipe},
      {206, K::InvalidFilename},
      {258, K::TimedOut},
      {15403, K::TimedOut},
      {336, K::IsADirectory},
      {1921, K::FilesystemLoop},
      {10065, K::HostUnreachable},
      {10069, K::QuotaExceeded},
      {32, K::Uncategorized},
      {0, K::Uncategorized},
      {4, K::Uncategorized},
      {15404, K::Uncategorized},
      {0xFFFFFFFF, K::Uncategorized},
  };
  for (const auto& [code, kind] : cases) {
    EXPECT_EQ(windows_error_kind(code), kind) << code;
  }
}

}  // namespace
}  // namespace uidlist
