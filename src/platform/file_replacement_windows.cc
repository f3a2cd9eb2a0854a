// The rewrite on Windows: a temporary file beside the list, flushed to disk
// and moved over it with MoveFileExW, which replaces the list in one step.
#include <windows.h>
// aclapi.h needs windows.h first.
#include <aclapi.h>

#include <cstring>
#include <optional>
#include <random>

#include "file_replacement.h"
#include "platform/windows_handle.h"
#include "platform/windows_text.h"

namespace uidlist {
namespace {

RunError last_error() {
  return RunError::from_os_code(static_cast<int>(::GetLastError()));
}

bool is_access_failure(DWORD code) {
  return code == ERROR_ACCESS_DENIED || code == ERROR_WRITE_PROTECT;
}

// The file the path finally names, links followed, as a path the API takes.
std::wstring final_path_of(HANDLE file, const std::wstring& fallback) {
  wchar_t buffer[MAX_PATH * 4];
  const DWORD length = ::GetFinalPathNameByHandleW(
      file, buffer, static_cast<DWORD>(std::size(buffer)),
      FILE_NAME_NORMALIZED);
  if (length == 0 || length >= std::size(buffer)) return fallback;
  return std::wstring(buffer, length);
}

std::wstring directory_of(const std::wstring& path) {
  const auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? L"." : path.substr(0, slash);
}

std::wstring base_name_of(const std::wstring& path) {
  const auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

struct TemporaryFile {
  std::wstring name;
  WindowsHandle handle;
};

// Created exclusively, under a name no other process can guess.
Result<TemporaryFile> create_temporary_beside(const std::wstring& target) {
  std::random_device random;
  DWORD code = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 16 && code == ERROR_FILE_EXISTS; ++attempt) {
    wchar_t suffix[17];
    swprintf(suffix, 17, L"%08x%08x", random(), random());
    std::wstring name = directory_of(target) + L"\\." + base_name_of(target) +
                        L"." + suffix + L".tmp";
    WindowsHandle handle(::CreateFileW(
        name.c_str(), GENERIC_WRITE | WRITE_DAC | WRITE_OWNER | READ_CONTROL, 0,
        nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (handle.valid())
      return TemporaryFile{std::move(name), std::move(handle)};
    code = ::GetLastError();
  }
  return std::unexpected(RunError::from_os_code(static_cast<int>(code)));
}

enum class Outcome { Replaced, RenameWouldLoseSomething };

// The owner and the access list of an open file, as the system keeps them.
class Security {
 public:
  explicit Security(HANDLE file) {
    ok_ = ::GetSecurityInfo(
              file, SE_FILE_OBJECT,
              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner_,
              nullptr, &dacl_, nullptr, &descriptor_) == ERROR_SUCCESS;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (ok_ &&
        ::GetSecurityDescriptorControl(descriptor_, &control, &revision)) {
      protected_ = (control & SE_DACL_PROTECTED) != 0;
    }
  }
  Security(const Security&) = delete;
  Security& operator=(const Security&) = delete;
  ~Security() { ::LocalFree(descriptor_); }

  [[nodiscard]] bool ok() const { return ok_; }

  // Whether a file with `other`'s security has the same owner and the same
  // access list as this one.
  [[nodiscard]] bool matches(const Security& other) const {
    if (!ok_ || !other.ok_ || protected_ != other.protected_) return false;
    if (!::EqualSid(owner_, other.owner_)) return false;
    if (dacl_ == nullptr || other.dacl_ == nullptr) {
      return dacl_ == other.dacl_;
    }
    return dacl_->AclSize == other.dacl_->AclSize &&
           std::memcmp(dacl_, other.dacl_, dacl_->AclSize) == 0;
  }

 private:
  bool ok_ = false;
  bool protected_ = false;
  PSID owner_ = nullptr;
  PACL dacl_ = nullptr;
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

Result<Outcome> replace_by_move(const std::wstring& target, DWORD attributes,
                                const Security& security,
                                const ContentWriter& write_content) {
  Result<TemporaryFile> temporary = create_temporary_beside(target);
  if (!temporary) {
    if (is_access_failure(static_cast<DWORD>(temporary.error().os_code()))) {
      return Outcome::RenameWouldLoseSomething;  // directory not writable
    }
    return std::unexpected(temporary.error());
  }
  const auto discard = [&] {
    temporary->handle.close();
    ::DeleteFileW(temporary->name.c_str());
  };
  const auto fail = [&](RunError error) -> Result<Outcome> {
    discard();
    return std::unexpected(error);
  };
  // A list whose owner or access list a new file in its directory would
  // not have (an access list of its own, say) is rewritten in place, where
  // it keeps them.
  if (!security.matches(Security(temporary->handle.get()))) {
    discard();
    return Outcome::RenameWouldLoseSomething;
  }
  BufferedWriter out(temporary->handle.get());
  if (Status written = write_content(out); !written)
    return fail(written.error());
  if (!::FlushFileBuffers(temporary->handle.get())) return fail(last_error());
  temporary->handle.close();
  if (!::MoveFileExW(temporary->name.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(last_error());
  }
  // The attributes the list had (hidden, archive and so on) go with it.
  ::SetFileAttributesW(target.c_str(), attributes);
  return Outcome::Replaced;
}

Status rewrite_in_place(HANDLE file, const ContentWriter& write_content) {
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(file, start, nullptr, FILE_BEGIN) ||
      !::SetEndOfFile(file)) {
    return std::unexpected(last_error());
  }
  BufferedWriter out(file);
  if (Status written = write_content(out); !written) return written;
  if (!::FlushFileBuffers(file)) return std::unexpected(last_error());
  return {};
}

}  // namespace

Status replace_file_content(const std::string& path,
                            const ContentWriter& write_content) {
  const std::wstring wide_path = utf8_to_wide(path);
  // Windows refuses to open a read-only file for writing; the check is made
  // here as well, so that the rule holds where the system would not enforce
  // it (Wine run by root) and a read-only list is never replaced.
  const DWORD attributes = ::GetFileAttributesW(wide_path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    return std::unexpected(RunError::from_os_code(ERROR_ACCESS_DENIED));
  }
  // Opening the list for writing first, without emptying it, fails exactly
  // where rewriting it in place would (a read-only list: code 5), and
  // leaves it untouched.
  WindowsHandle file(
      ::CreateFileW(wide_path.c_str(), GENERIC_WRITE | READ_CONTROL,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return std::unexpected(last_error());
  BY_HANDLE_FILE_INFORMATION info{};
  const bool regular = ::GetFileType(file.get()) == FILE_TYPE_DISK &&
                       ::GetFileInformationByHandle(file.get(), &info);
  if (regular && info.nNumberOfLinks == 1) {
    const std::wstring target = final_path_of(file.get(), wide_path);
    const Security security(file.get());
    file.close();  // the move replaces the list only once nobody holds it
    const Result<Outcome> outcome =
        replace_by_move(target, info.dwFileAttributes, security, write_content);
    if (!outcome) return std::unexpected(outcome.error());
    if (*outcome == Outcome::Replaced) return {};
    file = WindowsHandle(
        ::CreateFileW(target.c_str(), GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return std::unexpected(last_error());
  }
  if (!regular) {
    BufferedWriter out(file.get());
    return write_content(out);
  }
  return rewrite_in_place(file.get(), write_content);
}

}  // namespace uidlist
