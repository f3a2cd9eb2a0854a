#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <iterator>

#include "platform/process.h"

#if defined(UIDLIST_COVERAGE)
// gcc's coverage runtime, linked in by --coverage (its gcov.h declares it
// without C linkage).
extern "C" void __gcov_dump();
#endif

namespace uidlist {

// A path on POSIX systems is bytes; it is used exactly as given.
std::vector<std::string> command_line_arguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

StreamWrite write_to_stream(Stream stream, std::string_view bytes) {
  const int fd = stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO;
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      const int code = errno;
      if (code == EINTR) continue;
      if (code == EBADF) return {StreamWrite::Outcome::NoSuchStream};
      return {StreamWrite::Outcome::Failed, code};
    }
    if (written == 0) return {StreamWrite::Outcome::WroteZero};
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {StreamWrite::Outcome::Written};
}

namespace {

// Every signal that would end the process and that it can catch, but for
// the faults below and the two that are ignored instead (SIGPIPE,
// SIGXFSZ): each is an interruption. The real-time signals are added at
// run time.
constexpr int kInterruptions[] = {
    SIGHUP,  SIGINT,    SIGQUIT, SIGABRT,   SIGUSR1, SIGUSR2, SIGALRM,
    SIGTERM, SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,
};

// The signals of a fault of the process's own instructions. Sent by
// another process (kill, sigqueue, tgkill), each is an interruption like
// the others; a real fault keeps the action the process had for it before
// (the default one, or a sanitizer's report).
constexpr int kFaults[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS};
struct sigaction action_before[std::size(kFaults)];

volatile std::sig_atomic_t noted_interruption = 0;
// Interruptions are held, checked and acted on by the main thread only; the
// run's other threads start with every signal blocked (platform/thread.h).
int held_count = 0;

// Gives a real fault back to the action the process had for it. The
// instruction that faulted runs again on the return and faults again, but
// for a trap and a refused system call, which go on after it: those are
// raised again, and come once this handler has returned.
void take_fault(int signal) {
  for (std::size_t i = 0; i < std::size(kFaults); ++i) {
    if (kFaults[i] == signal) ::sigaction(signal, &action_before[i], nullptr);
  }
  if (signal == SIGTRAP || signal == SIGSYS) ::raise(signal);
}

bool is_fault(int signal) {
  return std::find(std::begin(kFaults), std::end(kFaults), signal) !=
         std::end(kFaults);
}

extern "C" void note_interruption(int signal, siginfo_t* info, void*) {
  // A fault signal the system raised for an instruction of this process
  // (si_code > 0), not one sent by a process.
  if (is_fault(signal) && (info == nullptr || info->si_code > 0)) {
    take_fault(signal);
    return;
  }
  // The system's own SIGIO tells that a writer opened the list in the
  // moment the rewrite held a read lease to look for writers, which it
  // lets go at once anyway. Only one sent by a process interrupts.
  if (signal == SIGIO && info != nullptr && info->si_code > 0) return;
  if (noted_interruption == 0) noted_interruption = signal;
}

template <typename Each>
void for_each_interruption(const Each& each) {
  for (const int signal : kInterruptions) each(signal);
  for (const int signal : kFaults) each(signal);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) each(signal);
}

// The coverage build's counts are written out at exit; a process that ends
// by _exit or by a signal writes them here first.
void flush_coverage_counts() {
#if defined(UIDLIST_COVERAGE)
  __gcov_dump();
#endif
}

sigset_t interruption_set() {
  sigset_t set;
  sigemptyset(&set);
  for_each_interruption([&](int signal) { sigaddset(&set, signal); });
  return set;
}

}  // namespace

void prepare_process() {
  // Occupies each closed descriptor among 0, 1 and 2 with /dev/null: open()
  // takes the lowest free descriptor, which is the closed one itself.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null_fd >= 0 && null_fd != fd) ::close(null_fd);
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG
  // No SA_RESTART: a read or open that waits (a FIFO without a writer) is
  // interrupted, so the run notices at once.
  struct sigaction action {};
  action.sa_sigaction = note_interruption;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  for_each_interruption([&](int signal) {
    struct sigaction previous {};
    if (::sigaction(signal, nullptr, &previous) != 0) return;
    // A signal the parent made the process ignore stays ignored, as a shell
    // expects of a program started in the background.
    if (previous.sa_handler == SIG_IGN) return;
    for (std::size_t i = 0; i < std::size(kFaults); ++i) {
      if (kFaults[i] == signal) action_before[i] = previous;
    }
    ::sigaction(signal, &action, nullptr);
  });
}

int pending_interruption() {
  return held_count > 0 ? 0 : static_cast<int>(noted_interruption);
}

void end_by_interruption(int interruption) {
  std::signal(interruption, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, interruption);
  flush_coverage_counts();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(interruption);
  ::_exit(128 + interruption);  // not reached: the signal ends the process
}

HeldInterruptions::HeldInterruptions() {
  if (held_count++ == 0) {
    const sigset_t set = interruption_set();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
}

HeldInterruptions::~HeldInterruptions() {
  if (--held_count == 0) {
    const sigset_t set = interruption_set();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

std::uint64_t current_thread_id() {
  return static_cast<std::uint64_t>(::gettid());
}

void end_process_now(int status) {
  flush_coverage_counts();
  ::_exit(status);
}

}  // namespace uidlist
