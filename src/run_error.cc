// The RunError forms and the descriptions printed after "Error: ".
#include "run_error.h"

#include <array>
#include <string>

#include "display_form.h"
#include "platform/os_error.h"
#include "uidlist_types.h"

namespace uidlist {
namespace {

// In the order of RunErrorKind.
constexpr std::array<std::string_view, 42> kKindNames{
    "NotFound",
    "PermissionDenied",
    "ConnectionRefused",
    "ConnectionReset",
    "HostUnreachable",
    "NetworkUnreachable",
    "ConnectionAborted",
    "NotConnected",
    "AddrInUse",
    "AddrNotAvailable",
    "NetworkDown",
    "BrokenPipe",
    "AlreadyExists",
    "WouldBlock",
    "NotADirectory",
    "IsADirectory",
    "DirectoryNotEmpty",
    "ReadOnlyFilesystem",
    "FilesystemLoop",
    "StaleNetworkFileHandle",
    "InvalidInput",
    "InvalidData",
    "TimedOut",
    "WriteZero",
    "StorageFull",
    "NotSeekable",
    "QuotaExceeded",
    "FileTooLarge",
    "ResourceBusy",
    "ExecutableFileBusy",
    "Deadlock",
    "CrossesDevices",
    "TooManyLinks",
    "InvalidFilename",
    "ArgumentListTooLong",
    "Interrupted",
    "Unsupported",
    "UnexpectedEof",
    "OutOfMemory",
    "InProgress",
    "Other",
    "Uncategorized",
};
// Uncategorized is the last enumerator, so its value plus one (41 + 1 = 42) is the length the
// table must have. Only the length is checked here; the order has to be kept by hand.
static_assert(kKindNames.size() ==
              static_cast<std::size_t>(RunErrorKind::Uncategorized) + 1);

}  // namespace

// The kind indexes the table directly, with no range check, so it must be a declared enumerator.
std::string_view run_error_kind_name(RunErrorKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

std::string_view parse_int_error_kind_name(ParseIntErrorKind kind) {
  switch (kind) {
    case ParseIntErrorKind::Empty: return "Empty";
    case ParseIntErrorKind::InvalidDigit: return "InvalidDigit";
    case ParseIntErrorKind::PosOverflow: return "PosOverflow";
  }
  // Reached only by a value that none of the cases names.
  return "InvalidDigit";
}

RunError RunError::from_kind(RunErrorKind kind) {
  return RunError(Form::Kind, kind, 0, {});
}

// The stored Uncategorized is a filler that kind() passes over for this form. Being the same for
// each code, it leaves equality to the code alone.
RunError RunError::from_os_code(int code) {
  return RunError(Form::Os, RunErrorKind::Uncategorized, code, {});
}

RunError RunError::with_message(RunErrorKind kind, std::string_view message) {
  return RunError(Form::Message, kind, 0, message);
}

// An Os error's kind is worked out from its code at each call, not stored.
RunErrorKind RunError::kind() const {
  return form_ == Form::Os ? os_error_kind(code_) : kind_;
}

// from_kind(RunErrorKind::NotFound), for example, gives Kind(NotFound).
std::string RunError::describe() const {
  std::string text;
  switch (form_) {
    case Form::Kind:
      text = "Kind(";
      text += run_error_kind_name(kind_);
      text += ')';
      break;
    case Form::Os:
      text = "Os { code: ";
      text += std::to_string(code_);
      text += ", kind: ";
      // kind(), not kind_: the field holds only the filler from from_os_code, so reading it would
      // print Uncategorized for each code.
      text += run_error_kind_name(kind());
      text += ", message: ";
      text += quoted_display_form(os_error_text(code_));
      text += " }";
      break;
    // For kWriteZeroMessage with kind WriteZero the text starts with "Error { kind: WriteZero,
    // message: ".
    case Form::Message:
      text = "Error { kind: ";
      text += run_error_kind_name(kind_);
      text += ", message: ";
      text += quoted_display_form(message_);
      text += " }";
      break;
  }
  return text;
}

}  // namespace uidlist
