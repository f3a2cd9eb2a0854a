// A preload library for the end-to-end tests: makes one call of the file
// layer fail, so the tests can show what the tool does when a step of the
// rewrite fails on a real system.
//
//   FAULT_INJECT=OP:N:ACTION   fail the Nth call (from 1) of OP
//
// OP is one of: create (an exclusive or an unnamed create), open_write (an
// open for writing that is not exclusive), write (to a descriptor other than
// the standard streams), fsync, link (naming an unnamed file), rename,
// ftruncate, statx. ACTION is an errno number,
// "zero" (a write that transfers nothing), "eintr_once" (the call is
// interrupted once, then goes through) or "short" (a write that transfers
// only half of what it was given).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Fault {
  std::string op;
  long nth = 0;
  std::string action;
  long calls = 0;
};

Fault& fault() {
  static Fault parsed = [] {
    Fault f;
    const char* setting = std::getenv("FAULT_INJECT");
    if (setting == nullptr) return f;
    const std::string text = setting;
    const auto first = text.find(':');
    const auto second = text.find(':', first + 1);
    f.op = text.substr(0, first);
    f.nth = std::strtol(text.c_str() + first + 1, nullptr, 10);
    f.action = text.substr(second + 1);
    return f;
  }();
  return parsed;
}

enum class Verdict { Pass, Fail, Zero, Interrupt, Short };

// Counts one call of `op` and says what to do with it.
Verdict judge(const char* op) {
  Fault& f = fault();
  if (f.op != op) return Verdict::Pass;
  ++f.calls;
  if (f.calls != f.nth) return Verdict::Pass;
  if (f.action == "zero") return Verdict::Zero;
  if (f.action == "short") return Verdict::Short;
  if (f.action == "eintr_once") return Verdict::Interrupt;
  errno = std::atoi(f.action.c_str());
  return Verdict::Fail;
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

const char* open_op(int flags) {
  if ((flags & O_CREAT) && (flags & O_EXCL)) return "create";
  if ((flags & O_TMPFILE) == O_TMPFILE) return "create";
  if ((flags & O_ACCMODE) != O_RDONLY) return "open_write";
  return "open_read";
}

int judged_open(const char* symbol, int dirfd, const char* path, int flags,
                mode_t mode, bool at) {
  const Verdict verdict = judge(open_op(flags));
  if (verdict == Verdict::Fail) return -1;
  if (verdict == Verdict::Interrupt) {
    errno = EINTR;
    return -1;
  }
  if (at) {
    return next<int (*)(int, const char*, int, mode_t)>(symbol)(dirfd, path,
                                                                flags, mode);
  }
  return next<int (*)(const char*, int, mode_t)>(symbol)(path, flags, mode);
}

mode_t mode_argument(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return judged_open("open", 0, path, flags, mode, false);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return judged_open("open64", 0, path, flags, mode, false);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return judged_open("openat", dirfd, path, flags, mode, true);
}

// What a build with _FORTIFY_SOURCE calls for an open whose flags the
// compiler cannot see.
int __open_2(const char* path, int flags) {
  return judged_open("open", 0, path, flags, 0, false);
}

int __openat_2(int dirfd, const char* path, int flags) {
  return judged_open("openat", dirfd, path, flags, 0, true);
}

ssize_t write(int fd, const void* data, size_t size) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  if (fd <= 2) return real(fd, data, size);
  switch (judge("write")) {
    case Verdict::Pass: return real(fd, data, size);
    case Verdict::Fail: return -1;
    case Verdict::Zero: return 0;
    case Verdict::Interrupt: errno = EINTR; return -1;
    case Verdict::Short: return real(fd, data, size / 2);
  }
  return -1;
}

int fsync(int fd) {
  static const auto real = next<int (*)(int)>("fsync");
  const Verdict verdict = judge("fsync");
  if (verdict == Verdict::Fail) return -1;
  return real(fd);
}

int rename(const char* from, const char* to) {
  static const auto real = next<int (*)(const char*, const char*)>("rename");
  if (judge("rename") == Verdict::Fail) return -1;
  return real(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static const auto real =
      next<int (*)(int, const char*, int, const char*)>("renameat");
  if (judge("rename") == Verdict::Fail) return -1;
  return real(from_dir, from, to_dir, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to,
           int flags) {
  static const auto real =
      next<int (*)(int, const char*, int, const char*, int)>("linkat");
  if (judge("link") == Verdict::Fail) return -1;
  return real(from_dir, from, to_dir, to, flags);
}

int ftruncate(int fd, off_t length) {
  static const auto real = next<int (*)(int, off_t)>("ftruncate");
  if (judge("ftruncate") == Verdict::Fail) return -1;
  return real(fd, length);
}

int statx(int dir, const char* path, int flags, unsigned int mask,
          struct statx* into) {
  static const auto real =
      next<int (*)(int, const char*, int, unsigned int, struct statx*)>(
          "statx");
  if (judge("statx") == Verdict::Fail) return -1;
  return real(dir, path, flags, mask, into);
}

}  // extern "C"
