// Types shared by every unit of uidlist: the 128-bit uid, the header of a
// list file and the error value a run ends with.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace uidlist {

// An unsigned 128-bit value: w0 is the high word, w1 the low word. Member
// order makes the defaulted comparison the numeric order of the 128-bit
// number.
struct Uid128 {
  std::uint64_t w0 = 0;
  std::uint64_t w1 = 0;

  friend constexpr auto operator<=>(const Uid128&, const Uid128&) = default;
};

// The fingerprint of a uid list; zero for an empty list.
using SetHash = Uid128;

// The three header lines of a list file, as the reader returns them; the
// uids follow, `count` of them.
struct ListHeader {
  std::uint32_t count = 0;
  std::uint32_t version = 0;
  Uid128 version_hash;

  friend bool operator==(const ListHeader&, const ListHeader&) = default;
};

// Why a decimal number or a hexadecimal group cannot be read.
enum class ParseIntErrorKind { Empty, InvalidDigit, PosOverflow };

[[nodiscard]] std::string_view parse_int_error_kind_name(
    ParseIntErrorKind kind);

enum class RunErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  QuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  InProgress,
  Other,
  Uncategorized,
};

[[nodiscard]] std::string_view run_error_kind_name(RunErrorKind kind);

// The error a run ends with. Three forms: a kind alone, an operating-system
// error code (kind and text follow from the code), or a kind with a fixed
// message text.
class RunError {
 public:
  [[nodiscard]] static RunError from_kind(RunErrorKind kind);
  [[nodiscard]] static RunError from_os_code(int code);
  // `message` must outlive the error; the tool only passes literals.
  [[nodiscard]] static RunError with_message(RunErrorKind kind,
                                             std::string_view message);

  [[nodiscard]] RunErrorKind kind() const;
  [[nodiscard]] bool is_os_error() const { return form_ == Form::Os; }
  [[nodiscard]] int os_code() const { return code_; }

  // The text after "Error: " in the line a failed run ends with.
  [[nodiscard]] std::string describe() const;

  friend bool operator==(const RunError&, const RunError&) = default;

 private:
  enum class Form { Kind, Os, Message };
  RunError(Form form, RunErrorKind kind, int code, std::string_view message)
      : form_(form), kind_(kind), code_(code), message_(message) {}

  Form form_;
  RunErrorKind kind_;
  int code_;
  std::string_view message_;
};

template <typename T>
using Result = std::expected<T, RunError>;
using Status = std::expected<void, RunError>;

// The fixed texts of the constant-message errors.
inline constexpr std::string_view kInvalidUtf8Message =
    "stream did not contain valid UTF-8";
inline constexpr std::string_view kWriteZeroMessage =
    "failed to write whole buffer";
// Kind Other: another program replaced or changed the list after the run
// read it.
inline constexpr std::string_view kListChangedMessage =
    "the list file was changed by another program during the run";

}  // namespace uidlist
