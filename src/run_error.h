// The error value a run ends with, in its three forms, and the results of
// the steps that may fail with one; its descriptions, printed after
// "Error: ", are made in run_error.cc.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace uidlist {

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

// Kind(Interrupted): what a run that stops for an interruption
// (platform/process.h) fails with, before it ends as the signal would have
// ended it.
[[nodiscard]] inline RunError interrupted_error() {
  return RunError::from_kind(RunErrorKind::Interrupted);
}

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
