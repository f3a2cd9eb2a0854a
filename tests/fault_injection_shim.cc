// A preload library for the end-to-end tests: makes chosen calls of the
// file layer fail or misbehave, so the tests can show what the tool does
// when a step of the rewrite fails on a real system, or when something
// happens at a known moment of it; and tells which calls a run made.
//
//   FAULT_INJECT=FAULT[,FAULT...]  each FAULT is OP:N:ACTION: the Nth call
//                                  (from 1) of OP, or every one for N "*"
//   FAULT_TRACE=PATH               at the process's exit, the OP of every
//                                  call seen, one a line, in order
//
// OP is one of: unnamed (an open of a file without a name, O_TMPFILE),
// create (an exclusive create), open_write (an open for writing that is
// neither), open_read (any other open), write (to a descriptor other than
// the standard streams), pwrite, fsync (of a file), fsync_dir (of a
// directory), link, rename, ftruncate, statx, thread (pthread_create, which
// a failure makes return the errno number). A call goes by the first FAULT
// of its OP whose count it is; each FAULT counts the calls of its OP.
//
// ACTION is an errno number (the call fails with it), or:
//   zero        a write that transfers nothing
//   eintr_once  the call is interrupted once, then goes through
//   short       a write that transfers only half of what it was given
//   signal=S    the signal S is sent to the process, as another process
//               would send it, and the call fails with EINTR
//   terminate   the tool's own std::terminate is called
//   fault       the call reads through a null pointer: a fault of the
//               process's own instructions (SIGSEGV)
//   trap        the call runs a breakpoint instruction (SIGTRAP), after
//               which the process would go on
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace {

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

struct Fault {
  std::string op;
  long nth = 0;  // 0: every call
  std::string action;
  std::atomic<long> calls = 0;
};

// Never destroyed, like the trace below: calls may come while the process
// exits.
std::vector<Fault>& faults() {
  static std::vector<Fault>* const parsed = [] {
    auto* list = new std::vector<Fault>;
    const char* setting = std::getenv("FAULT_INJECT");
    if (setting == nullptr) return list;
    const std::string text = setting;
    // Sized first: a Fault, holding an atomic, does not move.
    std::size_t count = 1;
    for (const char c : text) count += c == ',';
    *list = std::vector<Fault>(count);
    std::size_t at = 0;
    for (Fault& f : *list) {
      const std::size_t end = std::min(text.find(',', at), text.size());
      const std::string one = text.substr(at, end - at);
      const auto first = one.find(':');
      const auto second = one.find(':', first + 1);
      f.op = one.substr(0, first);
      const std::string nth = one.substr(first + 1, second - first - 1);
      f.nth = nth == "*" ? 0 : std::strtol(nth.c_str(), nullptr, 10);
      f.action = one.substr(second + 1);
      at = end + 1;
    }
    return list;
  }();
  return *parsed;
}

// The calls seen, for FAULT_TRACE; written out when the process exits.
std::mutex trace_lock;
std::vector<const char*>& trace() {
  static std::vector<const char*>* const ops = new std::vector<const char*>;
  return *ops;
}

__attribute__((destructor)) void write_trace() {
  const char* path = std::getenv("FAULT_TRACE");
  if (path == nullptr) return;
  const std::lock_guard<std::mutex> held(trace_lock);
  std::string text;
  for (const char* op : trace()) text += std::string(op) + "\n";
  const auto real_open = next<int (*)(const char*, int, ...)>("open");
  const auto real_write = next<ssize_t (*)(int, const void*, size_t)>("write");
  const int fd =
      real_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  static_cast<void>(real_write(fd, text.data(), text.size()));
  ::close(fd);
}

// The executable's own function `symbol`, found in its symbol table: the
// tool carries its C++ runtime inside it, where the dynamic linker does
// not look. Nothing when it is not there.
using Function = void (*)();
Function executables_own(const char* symbol) {
  const auto real_open = next<int (*)(const char*, int, ...)>("open");
  const int fd = real_open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) return nullptr;
  const auto size = static_cast<std::size_t>(info.st_size);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) return nullptr;
  const auto* bytes = static_cast<const unsigned char*>(mapped);
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(bytes);
  const auto* sections =
      reinterpret_cast<const Elf64_Shdr*>(bytes + header->e_shoff);
  std::uintptr_t address = 0;
  for (int i = 0; i < header->e_shnum && address == 0; ++i) {
    if (sections[i].sh_type != SHT_SYMTAB) continue;
    const auto* symbols =
        reinterpret_cast<const Elf64_Sym*>(bytes + sections[i].sh_offset);
    const char* names = reinterpret_cast<const char*>(
        bytes + sections[sections[i].sh_link].sh_offset);
    const std::size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
    for (std::size_t s = 0; s < count; ++s) {
      if (ELF64_ST_TYPE(symbols[s].st_info) == STT_FUNC &&
          symbols[s].st_value != 0 &&
          std::strcmp(names + symbols[s].st_name, symbol) == 0) {
        address = symbols[s].st_value;
        break;
      }
    }
  }
  ::munmap(mapped, size);
  if (address == 0) return nullptr;
  // The executable is the first object the dynamic linker lists; its
  // addresses are moved by where it was loaded.
  std::uintptr_t load_bias = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* object, std::size_t, void* bias) {
        *static_cast<std::uintptr_t*>(bias) = object->dlpi_addr;
        return 1;
      },
      &load_bias);
  return reinterpret_cast<Function>(load_bias + address);
}

[[noreturn]] void call_the_tools_terminate() {
  const Function terminate = executables_own("_ZSt9terminatev");
  if (terminate == nullptr) {
    static const char kMessage[] = "fault injection: no std::terminate\n";
    static_cast<void>(::write(2, kMessage, sizeof kMessage - 1));
    ::_exit(99);
  }
  terminate();
  ::_exit(98);  // not reached: std::terminate does not return
}

// A null pointer the compiler cannot see to be one, so that the read is
// made and faults, rather than being compiled as a trap of its own.
volatile std::uintptr_t nowhere = 0;

enum class Verdict { Pass, Fail, Zero, Interrupt, Short };

// Notes one call of `op` and says what to do with it; sends the signal,
// terminates or faults where the action says so.
Verdict judge(const char* op) {
  {
    const std::lock_guard<std::mutex> held(trace_lock);
    trace().push_back(op);
  }
  const Fault* chosen = nullptr;
  for (Fault& f : faults()) {
    if (f.op != op) continue;
    const long call = ++f.calls;
    if (chosen == nullptr && (f.nth == 0 || call == f.nth)) chosen = &f;
  }
  if (chosen == nullptr) return Verdict::Pass;
  const std::string& action = chosen->action;
  if (action == "zero") return Verdict::Zero;
  if (action == "short") return Verdict::Short;
  if (action == "eintr_once") return Verdict::Interrupt;
  if (action == "terminate") call_the_tools_terminate();
  if (action == "fault") {
    static_cast<void>(*reinterpret_cast<volatile int*>(nowhere));
    return Verdict::Pass;  // not reached: the read faults
  }
  if (action == "trap") {
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("int3");
#else
    __builtin_trap();
#endif
    return Verdict::Pass;
  }
  if (action.starts_with("signal=")) {
    ::kill(::getpid(), std::atoi(action.c_str() + 7));
    return Verdict::Interrupt;
  }
  errno = std::atoi(action.c_str());
  return Verdict::Fail;
}

// What a call that returns a count or -1 returns for `verdict`; nothing
// when it is to go through.
template <typename T>
bool refused(Verdict verdict, T& result) {
  switch (verdict) {
    case Verdict::Pass:
    case Verdict::Zero:
    case Verdict::Short: return false;
    case Verdict::Fail: break;
    case Verdict::Interrupt: errno = EINTR; break;
  }
  result = -1;
  return true;
}

const char* open_op(int flags) {
  if ((flags & O_TMPFILE) == O_TMPFILE) return "unnamed";
  if ((flags & O_CREAT) && (flags & O_EXCL)) return "create";
  if ((flags & O_ACCMODE) != O_RDONLY) return "open_write";
  return "open_read";
}

// The counts files of a build with gcc's coverage counters, which its
// runtime writes as the process ends: not the tool's own calls.
bool is_coverage_counts(const char* path) {
  const std::string_view name = path;
  return name.ends_with(".gcda");
}

int judged_open(const char* symbol, int dirfd, const char* path, int flags,
                mode_t mode, bool at) {
  int result = 0;
  if (!is_coverage_counts(path) && refused(judge(open_op(flags)), result)) {
    return result;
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

// A write-like call of `op`, `real` doing the transfer of so many bytes.
template <typename Write>
ssize_t judged_write(const char* op, size_t size, const Write& real) {
  const Verdict verdict = judge(op);
  ssize_t result = 0;
  if (refused(verdict, result)) return result;
  if (verdict == Verdict::Zero) return 0;
  return real(verdict == Verdict::Short ? size / 2 : size);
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
  return judged_write("write", size,
                      [&](size_t n) { return real(fd, data, n); });
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  static const auto real =
      next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  return judged_write("pwrite", size,
                      [&](size_t n) { return real(fd, data, n, offset); });
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
  static const auto real =
      next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  return judged_write("pwrite", size,
                      [&](size_t n) { return real(fd, data, n, offset); });
}

int fsync(int fd) {
  static const auto real = next<int (*)(int)>("fsync");
  struct stat info {};
  const bool directory = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
  int result = 0;
  if (refused(judge(directory ? "fsync_dir" : "fsync"), result)) return result;
  return real(fd);
}

int rename(const char* from, const char* to) {
  static const auto real = next<int (*)(const char*, const char*)>("rename");
  int result = 0;
  if (refused(judge("rename"), result)) return result;
  return real(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static const auto real =
      next<int (*)(int, const char*, int, const char*)>("renameat");
  int result = 0;
  if (refused(judge("rename"), result)) return result;
  return real(from_dir, from, to_dir, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to,
           int flags) {
  static const auto real =
      next<int (*)(int, const char*, int, const char*, int)>("linkat");
  int result = 0;
  if (refused(judge("link"), result)) return result;
  return real(from_dir, from, to_dir, to, flags);
}

int ftruncate(int fd, off_t length) {
  static const auto real = next<int (*)(int, off_t)>("ftruncate");
  int result = 0;
  if (refused(judge("ftruncate"), result)) return result;
  return real(fd, length);
}

int statx(int dir, const char* path, int flags, unsigned int mask,
          struct statx* into) {
  static const auto real =
      next<int (*)(int, const char*, int, unsigned int, struct statx*)>(
          "statx");
  int result = 0;
  if (refused(judge("statx"), result)) return result;
  return real(dir, path, flags, mask, into);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                   void* (*body)(void*), void* context) {
  static const auto real =
      next<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>(
          "pthread_create");
  int result = 0;
  if (refused(judge("thread"), result)) return errno;
  return real(thread, attributes, body, context);
}

}  // extern "C"
