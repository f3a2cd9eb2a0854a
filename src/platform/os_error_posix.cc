// errno codes: their kinds follow from the POSIX condition each one denotes.
#include <cerrno>
#include <cstring>

#include "platform/os_error.h"

namespace uidlist {

// Turns an errno value into a portable kind through one switch, and into readable text through the
// C library. The two functions share no state and neither reads errno itself, so the caller must
// save the code before another call overwrites it.
RunErrorKind os_error_kind(int code) {
  using K = RunErrorKind;
  switch (code) {
    case E2BIG: return K::ArgumentListTooLong;
    case EACCES:
    case EPERM: return K::PermissionDenied;
    case EADDRINUSE: return K::AddrInUse;
    case EADDRNOTAVAIL: return K::AddrNotAvailable;
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so this label covers both; a second label
    // for it would be a duplicate case and not compile.
    case EAGAIN: return K::WouldBlock;
    case EBUSY: return K::ResourceBusy;
    case ECONNABORTED: return K::ConnectionAborted;
    case ECONNREFUSED: return K::ConnectionRefused;
    case ECONNRESET: return K::ConnectionReset;
    case EDEADLK: return K::Deadlock;
    case EDQUOT: return K::QuotaExceeded;
    case EEXIST: return K::AlreadyExists;
    case EFBIG: return K::FileTooLarge;
    case EHOSTUNREACH: return K::HostUnreachable;
    case EINPROGRESS: return K::InProgress;
    case EINTR: return K::Interrupted;
    case EINVAL: return K::InvalidInput;
    case EISDIR: return K::IsADirectory;
    case ELOOP: return K::FilesystemLoop;
    case EMLINK: return K::TooManyLinks;
    case ENAMETOOLONG: return K::InvalidFilename;
    case ENETDOWN: return K::NetworkDown;
    case ENETUNREACH: return K::NetworkUnreachable;
    case ENOENT: return K::NotFound;
    case ENOMEM: return K::OutOfMemory;
    case ENOSPC: return K::StorageFull;
    case ENOSYS: return K::Unsupported;
    case ENOTCONN: return K::NotConnected;
    case ENOTDIR: return K::NotADirectory;
    case ENOTEMPTY: return K::DirectoryNotEmpty;
    case EPIPE: return K::BrokenPipe;
    case EROFS: return K::ReadOnlyFilesystem;
    case ESPIPE: return K::NotSeekable;
    case ESTALE: return K::StaleNetworkFileHandle;
    case ETIMEDOUT: return K::TimedOut;
    case ETXTBSY: return K::ExecutableFileBusy;
    case EXDEV: return K::CrossesDevices;
    // A code without a label still gets a kind, so callers need no separate failure path.
    default: return K::Uncategorized;
  }
}

std::string os_error_text(int code) {
  char buffer[256];
  // The GNU strerror_r returns the text, which need not be in `buffer`.
  std::string text = strerror_r(code, buffer, sizeof buffer);
  // The range '\t' to '\r' takes in tab, line feed, vertical tab, form feed and carriage return,
  // whatever the locale; an empty text ends the loop before back() is called.
  while (!text.empty() &&
         (text.back() == ' ' || (text.back() >= '\t' && text.back() <= '\r'))) {
    text.pop_back();
  }
  return text;
}

}  // namespace uidlist
