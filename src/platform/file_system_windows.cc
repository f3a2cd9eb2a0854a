// The list's file and directory, and the rewrite's system calls, on
// Windows. The list is found by the path the system resolves, links
// followed, and from then on named by the final path of the handle that
// read it: the directory there is held open without delete sharing, so
// that while the run lasts nobody renames or removes it and that path
// keeps naming the same place. Where the directory cannot be held (no
// right to list it), the final path alone is used.
//
// A temporary file beside the list is marked for deletion as soon as it
// is made, so that a run that is killed leaves nothing behind; the mark is
// taken off just before the rename that puts it in the list's place.
#include <windows.h>
// aclapi.h and ntsecapi.h need windows.h first.
#include <aclapi.h>
#include <ntsecapi.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_system.h"
#include "platform/windows_text.h"

namespace uidlist {
namespace {

RunError os_error(DWORD code) {
  return RunError::from_os_code(static_cast<int>(code));
}
RunError last_error() { return os_error(::GetLastError()); }

constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The most one ReadFile or WriteFile is asked to move.
constexpr DWORD kLargestTransfer = DWORD{1} << 30;
// The longest name a directory takes, in UTF-16 code units.
constexpr std::size_t kLongestName = 255;

// Where a read or a write is to be made; a file opened for ordinary
// waiting transfers still takes it.
OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

Result<FileState> state_of_handle(HANDLE file) {
  FileState state;
  const DWORD type = ::GetFileType(file);
  if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR) {
    return std::unexpected(last_error());
  }
  // A pipe or a character device has nothing more to tell.
  if (type != FILE_TYPE_DISK) return state;
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandle(file, &info) ||
      !::GetFileInformationByHandleEx(file, FileBasicInfo, &basic,
                                      sizeof basic)) {
    return std::unexpected(last_error());
  }
  state.device = info.dwVolumeSerialNumber;
  state.file = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  state.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  state.change_time = basic.ChangeTime.QuadPart;
  state.links = info.nNumberOfLinks;
  state.regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  return state;
}

// The path of the file `file` names now, links resolved, in the form that
// takes any length ("\\?\C:\...").
std::optional<std::wstring> final_path_of(HANDLE file) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetFinalPathNameByHandleW(
        file, path.data(), static_cast<DWORD>(path.size()),
        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return std::nullopt;
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(length);  // the size it needs, with the terminating null
  }
}

// `path` made absolute, for a file system that cannot tell the final path
// of a handle.
Result<std::wstring> full_path_of(const std::wstring& path) {
  const DWORD needed = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return std::unexpected(last_error());
  std::wstring full(needed, L'\0');
  const DWORD length =
      ::GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return std::unexpected(last_error());
  full.resize(length);
  return full;
}

// The directory part of a full path, with its final backslash, so that a
// volume's root stays a directory ("\\?\C:\").
std::wstring directory_of(const std::wstring& path) {
  return path.substr(0, path.find_last_of(L'\\') + 1);
}

std::wstring base_name_of(const std::wstring& path) {
  return path.substr(path.find_last_of(L'\\') + 1);
}

std::wstring path_of(const OpenedList& list) { return utf8_to_wide(list.path); }

bool mark_for_deletion(HANDLE file, bool delete_it) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = delete_it ? TRUE : FALSE;
  return ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

// A scratch file `name` in the system's temporary directory, for a rewrite
// in place when the list's directory takes no new file: the system removes
// it when it is closed, however the run ends.
Result<OwnedFile> create_scratch_file(const std::string& name) {
  std::wstring directory(MAX_PATH + 1, L'\0');
  const DWORD length =
      ::GetTempPathW(static_cast<DWORD>(directory.size()), directory.data());
  if (length == 0 || length >= directory.size()) {
    return std::unexpected(last_error());
  }
  directory.resize(length);
  const std::wstring path = directory + utf8_to_wide(name);
  const HANDLE file = ::CreateFileW(
      path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
      CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
      nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  return OwnedFile(file);
}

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

// Whether the file has a named stream besides its content (such as the
// zone a download came from), which a new file would not have. A file
// system without streams has none.
Result<bool> has_named_streams(HANDLE file) {
  std::vector<std::uint64_t> buffer(512);
  for (;;) {
    const DWORD size = static_cast<DWORD>(buffer.size() * sizeof buffer[0]);
    if (::GetFileInformationByHandleEx(file, FileStreamInfo, buffer.data(),
                                       size)) {
      break;
    }
    switch (const DWORD code = ::GetLastError()) {
      case ERROR_MORE_DATA: buffer.resize(buffer.size() * 2); continue;
      case ERROR_HANDLE_EOF:
      case ERROR_INVALID_FUNCTION:
      case ERROR_INVALID_PARAMETER:
      case ERROR_NOT_SUPPORTED:
      case ERROR_CALL_NOT_IMPLEMENTED: return false;
      default: return std::unexpected(os_error(code));
    }
  }
  static constexpr std::wstring_view kContent = L"::$DATA";
  const auto* bytes = reinterpret_cast<const std::byte*>(buffer.data());
  for (std::size_t at = 0;;) {
    const auto* stream = reinterpret_cast<const FILE_STREAM_INFO*>(bytes + at);
    const std::wstring_view name(stream->StreamName,
                                 stream->StreamNameLength / sizeof(WCHAR));
    if (!name.empty() && name != kContent) return true;
    if (stream->NextEntryOffset == 0) return false;
    at += stream->NextEntryOffset;
  }
}

// The attributes a program may set on a file, which go with the list to
// its new file.
constexpr DWORD kCarriedAttributes =
    FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
    FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
// The attributes a file gets from where it is made, which no program sets
// on a file directly.
constexpr DWORD kStorageAttributes =
    FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_ENCRYPTED;

Result<DWORD> attributes_of(HANDLE file) {
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(file, FileBasicInfo, &basic,
                                      sizeof basic)) {
    return std::unexpected(last_error());
  }
  return basic.FileAttributes;
}

// FILE_RENAME_INFO as Windows 10 declares it: FileRenameInfoEx takes flags
// where FileRenameInfo takes ReplaceIfExists.
struct RenameRequest {
  union {
    BOOLEAN replace_if_exists;
    DWORD flags;
  };
  HANDLE root_directory;
  DWORD file_name_length;
  WCHAR file_name[1];
};
static_assert(offsetof(RenameRequest, root_directory) ==
              offsetof(FILE_RENAME_INFO, RootDirectory));
static_assert(offsetof(RenameRequest, file_name) ==
              offsetof(FILE_RENAME_INFO, FileName));

// Not declared for the Windows version the headers aim at.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;

// Renames the open `file` to the full path `target`, replacing what is
// there. With POSIX semantics (from Windows 10 on, where the file system
// offers them) the file replaced may still be open; without them it must
// not be. Gives the system's error, or ERROR_SUCCESS.
DWORD rename_handle(HANDLE file, const std::wstring& target, bool posix) {
  const std::size_t bytes =
      offsetof(RenameRequest, file_name) + (target.size() + 1) * sizeof(WCHAR);
  std::vector<std::uint64_t> buffer((bytes + 7) / 8);
  auto* request = reinterpret_cast<RenameRequest*>(buffer.data());
  if (posix) {
    request->flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  } else {
    request->replace_if_exists = TRUE;
  }
  request->root_directory = nullptr;
  request->file_name_length = static_cast<DWORD>(target.size() * sizeof(WCHAR));
  std::memcpy(request->file_name, target.c_str(),
              (target.size() + 1) * sizeof(WCHAR));
  if (::SetFileInformationByHandle(file,
                                   posix ? kFileRenameInfoEx : FileRenameInfo,
                                   request, static_cast<DWORD>(bytes))) {
    return ERROR_SUCCESS;
  }
  return ::GetLastError();
}

class WindowsFileSystem final : public FileSystem {
 public:
  Result<OwnedFile> open_for_writing(const OpenedList& list) override {
    const std::wstring path = path_of(list);
    if (!list.state.regular) {
      // A pipe or a device is opened again by the path that reached it.
      const HANDLE file =
          ::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
      return OwnedFile(file);
    }
    const HANDLE opened =
        ::CreateFileW(path.c_str(), GENERIC_WRITE | READ_CONTROL, kShareAll,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
        return std::unexpected(list_changed_error());
      }
      return std::unexpected(os_error(code));
    }
    OwnedFile file(opened);
    // Windows refuses to open a read-only file for writing; the rule is
    // kept here as well, for where the system would not enforce it (Wine
    // run by root): a read-only list is never replaced.
    const Result<DWORD> attributes = attributes_of(opened);
    if (!attributes) return std::unexpected(attributes.error());
    if ((*attributes & FILE_ATTRIBUTE_READONLY) != 0) {
      return std::unexpected(os_error(ERROR_ACCESS_DENIED));
    }
    return file;
  }

  // A pipe or a device is opened again by its path.
  bool reopens_through_handle(const OpenedList&) override { return false; }

  Result<FileState> state_of(FileHandle file) override {
    return state_of_handle(file);
  }

  Result<FileState> state_of_name(const OpenedList& list) override {
    // The name itself: a link or a directory put there is not followed.
    const OwnedFile file(::CreateFileW(
        path_of(list).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
        OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) return std::unexpected(last_error());
    return state_of_handle(file.get());
  }

  // Windows has no limit on the size of a file a process writes.
  std::optional<std::uint64_t> file_size_limit() override {
    return std::nullopt;
  }

  // No file attribute of a Windows directory keeps its names.
  Result<bool> directory_keeps_names(const OpenedList&) override {
    return false;
  }

  // A Windows volume is mounted on a directory, never on a file.
  Result<std::optional<bool>> mounted_elsewhere(const OpenedList&) override {
    return std::optional<bool>(false);
  }

  // Windows makes no file without a name.
  Result<std::optional<OwnedFile>> create_unnamed(const OpenedList&) override {
    return std::optional<OwnedFile>();
  }

  Result<TemporaryFile> create_named(const OpenedList& list,
                                     const std::string& name) override {
    const std::wstring path = directory_of(path_of(list)) + utf8_to_wide(name);
    const HANDLE made = ::CreateFileW(
        path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE | READ_CONTROL, 0,
        nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (made == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    TemporaryFile temporary;
    temporary.file = OwnedFile(made);
    temporary.name = name;
    // Marked for deletion, it goes however the run ends; else it is left
    // with its name, to be removed by it.
    temporary.named = !mark_for_deletion(made, true);
    return temporary;
  }

  Status give_name(TemporaryFile&, const OpenedList&,
                   const std::string&) override {
    return std::unexpected(os_error(ERROR_NOT_SUPPORTED));
  }

  Result<OwnedFile> create_scratch(const std::string& name) override {
    return create_scratch_file(name);
  }

  Result<bool> copy_metadata(const OpenedList& list, FileHandle to) override {
    // A list whose owner or access list a new file in its directory does
    // not have (an access list of its own, say) is rewritten in place,
    // where it keeps them.
    if (!Security(list.file.get()).matches(Security(to))) return false;
    const Result<bool> streams = has_named_streams(list.file.get());
    if (!streams) return std::unexpected(streams.error());
    if (*streams) return false;
    const Result<DWORD> from = attributes_of(list.file.get());
    if (!from) return std::unexpected(from.error());
    const Result<DWORD> made = attributes_of(to);
    if (!made) return std::unexpected(made.error());
    // An encrypted or compressed list would be stored in the clear, or
    // uncompressed, by a new file that is not.
    if ((*from & kStorageAttributes) != (*made & kStorageAttributes)) {
      return false;
    }
    FILE_BASIC_INFO basic{};  // times of 0 stay as they are
    basic.FileAttributes = *from & kCarriedAttributes;
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!::SetFileInformationByHandle(to, FileBasicInfo, &basic,
                                      sizeof basic)) {
      return std::unexpected(last_error());
    }
    return true;
  }

  Result<std::size_t> write(FileHandle file, std::string_view data) override {
    const DWORD wanted = static_cast<DWORD>(
        std::min<std::size_t>(data.size(), kLargestTransfer));
    DWORD written = 0;
    if (!::WriteFile(file, data.data(), wanted, &written, nullptr)) {
      return std::unexpected(last_error());
    }
    return written;
  }

  Result<std::size_t> write_at(FileHandle file, std::uint64_t offset,
                               std::string_view data) override {
    OVERLAPPED at = at_offset(offset);
    const DWORD wanted = static_cast<DWORD>(
        std::min<std::size_t>(data.size(), kLargestTransfer));
    DWORD written = 0;
    if (!::WriteFile(file, data.data(), wanted, &written, &at)) {
      return std::unexpected(last_error());
    }
    return written;
  }

  Result<std::size_t> read_at(FileHandle file, std::uint64_t offset,
                              std::span<char> into) override {
    OVERLAPPED at = at_offset(offset);
    const DWORD wanted = static_cast<DWORD>(
        std::min<std::size_t>(into.size(), kLargestTransfer));
    DWORD got = 0;
    if (!::ReadFile(file, into.data(), wanted, &got, &at)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
      return std::unexpected(last_error());
    }
    return got;
  }

  Status truncate(FileHandle file, std::uint64_t size) override {
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFilePointerEx(file, end, nullptr, FILE_BEGIN) ||
        !::SetEndOfFile(file)) {
      return std::unexpected(last_error());
    }
    return {};
  }

  Status sync(FileHandle file) override {
    if (!::FlushFileBuffers(file)) return std::unexpected(last_error());
    return {};
  }

  Status rename_over(TemporaryFile& temporary, OpenedList& list) override {
    const HANDLE file = temporary.file.get();
    const std::wstring target = path_of(list);
    if (!temporary.named && !mark_for_deletion(file, false)) {
      return std::unexpected(last_error());
    }
    DWORD code = rename_handle(file, target, true);
    if (code != ERROR_SUCCESS) {
      // Without POSIX semantics (before Windows 10, on FAT volumes, under
      // Wine) a file is replaced only once nobody holds it open: the run
      // reads the list no more, so it lets go of it.
      list.file.close();
      code = rename_handle(file, target, false);
    }
    if (code != ERROR_SUCCESS) {
      if (!temporary.named && !mark_for_deletion(file, true)) {
        temporary.named = true;
      }
      return std::unexpected(os_error(code));
    }
    temporary.named = false;
    temporary.name.clear();
    // The content was made durable before; this is for the new name.
    static_cast<void>(::FlushFileBuffers(file));
    return {};
  }

  void remove(TemporaryFile& temporary, const OpenedList& list) override {
    if (!temporary.named) return;
    if (!temporary.file.valid() ||
        !mark_for_deletion(temporary.file.get(), true)) {
      temporary.file.close();
      ::DeleteFileW(
          (directory_of(path_of(list)) + utf8_to_wide(temporary.name)).c_str());
    }
    temporary.named = false;
  }

  // Nothing to do: NTFS journals the rename itself, and rename_over()
  // flushes the renamed file.
  Result<bool> sync_directory(const OpenedList&) override { return true; }

  // Not available here: a whole volume is flushed only by an administrator,
  // and sync_directory() never declines.
  Status sync_file_system(FileHandle) override {
    return std::unexpected(os_error(ERROR_NOT_SUPPORTED));
  }

  // Not available here: the run shares no blocks between files on Windows.
  Result<bool> can_share_blocks(FileHandle, FileHandle) override {
    return false;
  }
  Result<bool> share_blocks(FileHandle, FileHandle, std::uint64_t,
                            std::uint64_t) override {
    return false;
  }
  Result<std::uint64_t> block_size(FileHandle) override {
    return std::unexpected(os_error(ERROR_NOT_SUPPORTED));
  }
  Result<std::uint64_t> free_room(FileHandle) override {
    return std::unexpected(os_error(ERROR_NOT_SUPPORTED));
  }

  // Windows tells of a writer only by refusing an open that shares no
  // writing, and such an open, while held, refuses that writer in turn.
  Writers look_for_writers(FileHandle) override { return Writers::Untold; }
  std::optional<OwnedFile> watch_for_writes(FileHandle) override {
    return std::nullopt;
  }
  bool watch_noted_writes(FileHandle) override { return true; }

  bool copies_up_on_write(FileHandle) override { return false; }

  // A Windows volume is mounted on a directory, never on a file.
  bool rename_refused(const RunError&) override { return false; }

  std::size_t longest_name() override { return kLongestName; }

  Result<std::uint64_t> random_bits() override {
    std::uint64_t bits = 0;
    if (!::RtlGenRandom(&bits, sizeof bits)) {
      return std::unexpected(last_error());
    }
    return bits;
  }

  RunError error_for(Condition condition) override {
    switch (condition) {
      case Condition::NoReader: return os_error(ERROR_NO_DATA);
      case Condition::TooLarge: return os_error(ERROR_FILE_TOO_LARGE);
      case Condition::NoRoom: break;
    }
    return os_error(ERROR_DISK_FULL);
  }
};

}  // namespace

void OwnedFile::close() {
  if (valid()) ::CloseHandle(std::exchange(handle_, kNoFile));
}

Result<OpenedList> open_list(const std::string& path) {
  const std::wstring wide_path = utf8_to_wide(path);
  // Others may go on reading, writing, renaming or deleting the file.
  const HANDLE file =
      ::CreateFileW(wide_path.c_str(), GENERIC_READ, kShareAll, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  OpenedList list;
  list.file = OwnedFile(file);
  const Result<FileState> state = state_of_handle(file);
  if (!state) return std::unexpected(state.error());
  list.state = *state;
  if (!list.state.regular) {
    // A pipe or a device: opened again by this path to be written.
    list.path = path;
    return list;
  }
  std::optional<std::wstring> final_path = final_path_of(file);
  if (!final_path) {
    Result<std::wstring> full = full_path_of(wide_path);
    if (!full) return std::unexpected(full.error());
    final_path = std::move(*full);
  }
  list.path = wide_to_utf8(*final_path);
  OwnedFile directory(
      ::CreateFileW(directory_of(*final_path).c_str(), FILE_LIST_DIRECTORY,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  // Unless the list moved before its directory was held: the rewrite then
  // finds it gone from its path, as if moved a moment later.
  if (directory.valid() && final_path_of(file) == final_path) {
    list.directory = std::move(directory);
    list.name = wide_to_utf8(base_name_of(*final_path));
  }
  return list;
}

Result<std::size_t> read_file(FileHandle file, std::span<char> into) {
  constexpr DWORD kLargestRead = 1u << 30;
  const DWORD wanted =
      static_cast<DWORD>(std::min<std::size_t>(into.size(), kLargestRead));
  DWORD got = 0;
  if (!::ReadFile(file, into.data(), wanted, &got, nullptr)) {
    if (::GetLastError() == ERROR_BROKEN_PIPE) return 0;  // the pipe's end
    return std::unexpected(last_error());
  }
  return got;
}

Status rewind_file(FileHandle file) {
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) {
    return std::unexpected(last_error());
  }
  return {};
}

FileSystem& system_file_system() {
  static WindowsFileSystem system;
  return system;
}

}  // namespace uidlist
