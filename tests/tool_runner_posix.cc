/*
 * Runs the tool as a child process under the conditions a test asks for: streams, directory, user,
 * limits, ignored signals and processors. Arguments and environment are laid out as pointer arrays
 * before the fork, so the child makes only system calls on its way to exec. A waiting run then
 * drains the pipes before it reaps the child, while a spawned one returns the process id at once.
 * In an emulated build, programs with the tool's ELF header are started through the emulator.
 */
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "tool_runner.h"

extern char** environ;

namespace uidlist::testing {
namespace {

// The message is built from errno, so nothing that could change it may come between the failing
// call and this one.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + strerror(errno));
}

// Reads both pipes until both are closed; -1 marks one not in use.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  // A descriptor of -1 is ignored by poll, which covers both a pipe not in use and one closed
  // below.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = (out_fd >= 0) + (err_fd >= 0);
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      check(false, "poll");
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, since a closed writer may show as a hang-up without POLLIN; the
      // read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

#if defined(UIDLIST_TOOL_EMULATOR)
// The start of an ELF file's header: class, byte order, version, ABI, type
// and machine. Empty for a file too short to have one.
std::string elf_header_start(const std::string& path) {
  std::string start(20, '\0');
  std::ifstream file(path, std::ios::binary);
  file.read(start.data(), static_cast<std::streamsize>(start.size()));
  // A read that stops short of 20 bytes sets the fail bit, which makes the result empty.
  return file ? start : std::string();
}
#endif

// The words that start `program`. A build for another machine runs its
// tests under an emulator, and the system cannot start a program built for
// that machine by itself: the tool, or a copy of it, is started through the
// emulator; any other program (a shell, say) directly.
std::vector<std::string> command_for(const std::string& program) {
#if defined(UIDLIST_TOOL_EMULATOR)
  // Read once and kept. When the tool's own header cannot be read it is empty, and programs are
  // started directly.
  static const std::string tool_header = elf_header_start(tool_path());
  if (!tool_header.empty() && elf_header_start(program) == tool_header) {
    return {UIDLIST_TOOL_EMULATOR, program};
  }
#endif
  return {program};
}

// Everything the child needs, made before fork: a child of a process with
// threads must not allocate.
struct ChildPlan {
  // `argv` and `envp` point into the characters of `strings`, so `strings` must not change once
  // they are filled. A copied plan would still point into the one it was copied from.
  std::string program;
  std::vector<std::string> strings;  // arguments, then environment entries
  std::vector<char*> argv;
  std::vector<char*> envp;
};

ChildPlan plan_child(const std::vector<std::string>& arguments,
                     const RunOptions& options) {
  ChildPlan plan;
  plan.strings =
      command_for(options.program.empty() ? tool_path() : options.program);
  // Under an emulator this is the emulator's path, and the program to run becomes the first
  // argument after it.
  plan.program = plan.strings.front();
  plan.strings.insert(plan.strings.end(), arguments.begin(), arguments.end());
  const std::size_t argument_count = plan.strings.size();
  // The name is compared with its "=", so an extra "A=1" replaces an inherited "A=2" but leaves
  // "AB=3" alone. Each extra entry must therefore contain one.
  const auto overridden = [&](std::string_view entry) {
    for (const std::string& extra : options.extra_environment) {
      const std::string_view name =
          std::string_view(extra).substr(0, extra.find('=') + 1);
      if (entry.starts_with(name)) return true;
    }
    return false;
  };
  // Replaced entries are left out instead of being followed by a second one, as a lookup may stop
  // at the first match.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!overridden(*entry)) plan.strings.emplace_back(*entry);
  }
  plan.strings.insert(plan.strings.end(), options.extra_environment.begin(),
                      options.extra_environment.end());
  // Pointers are taken only now that `strings` is complete: growing the vector moves its elements,
  // and a short string carries its characters with it.
  for (std::size_t i = 0; i < plan.strings.size(); ++i) {
    (i < argument_count ? plan.argv : plan.envp)
        .push_back(plan.strings[i].data());
  }
  // execve finds the end of both arrays by a null pointer.
  plan.argv.push_back(nullptr);
  plan.envp.push_back(nullptr);
  return plan;
}

[[noreturn]] void exec_child(const ChildPlan& plan, const RunOptions& options,
                             int out_write, int err_write) {
  switch (options.output) {
    case OutputMode::Capture:
    case OutputMode::StdoutNoReader:
    case OutputMode::StdoutFull:
      ::dup2(out_write, 1);
      ::dup2(err_write, 2);
      break;
    case OutputMode::Merged:
      ::dup2(out_write, 1);
      ::dup2(out_write, 2);
      break;
    case OutputMode::ClosedStdout:
      ::dup2(err_write, 2);
      ::close(1);
      break;
  }
  if (!options.working_directory.empty() &&
      ::chdir(options.working_directory.c_str()) != 0) {
    ::_exit(126);
  }
  // Supplementary groups and gid are dropped while the process still has the right to do so;
  // setuid takes it away.
  if (options.run_as_uid) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(*options.run_as_uid) != 0 ||
        ::setuid(*options.run_as_uid) != 0) {
      ::_exit(126);
    }
  }
  // Limits come after the streams are in place: under a descriptor limit of 1, dup2 onto 1 or 2
  // would fail. Soft and hard limit are set alike, so an unprivileged tool cannot raise them
  // again.
  for (const auto& [resource, value] : options.limits) {
    const rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
    if (::setrlimit(resource, &limit) != 0) ::_exit(126);
  }
  // An ignored signal stays ignored across exec, whereas a handler would be reset.
  for (const int signal : options.ignored_signals) {
    if (::signal(signal, SIG_IGN) == SIG_ERR) ::_exit(126);
  }
#if defined(__linux__)
  if (options.processors != 0) {
    cpu_set_t allowed, first;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) ::_exit(126);
    CPU_ZERO(&first);
    // Takes the lowest-numbered processors the test may use: from 2, 3 and 5 with `processors` 2
    // it picks 2 and 3. If fewer are allowed than asked for, it takes them all.
    for (int cpu = 0; cpu < CPU_SETSIZE &&
                      CPU_COUNT(&first) < static_cast<int>(options.processors);
         ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &first);
    }
    if (::sched_setaffinity(0, sizeof first, &first) != 0) ::_exit(126);
  }
#endif
  ::execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
  ::_exit(127);
}

}  // namespace

std::string tool_path() { return UIDLIST_BINARY; }

std::vector<unsigned> processor_settings() {
#if defined(__linux__)
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 &&
      CPU_COUNT(&allowed) > 2) {
    // 0 leaves the processors as they are. With exactly two allowed, that setting already covers
    // the run on two.
    return {0, 1, 2};
  }
  return {0, 1};
#else
  return {0};
#endif
}

// Tries limits upward from 1 with a full run each, and returns the first at which the tool exits
// with 0. A run killed by a signal keeps exit_status -1 and so counts as a failure. If no limit
// below 256 is enough, the result is 256.
unsigned long long fewest_descriptors_to_read(const std::string& path,
                                              const RunOptions& options) {
  constexpr unsigned long long kMost = 256;
  unsigned long long limit = 1;
  for (; limit < kMost; ++limit) {
    RunOptions limited = options;
    limited.limits.emplace_back(RLIMIT_NOFILE, limit);
    if (run_tool({path}, limited).exit_status == 0) break;
  }
  return limit;
}

std::vector<std::string> tool_command() { return command_for(tool_path()); }

int spawn_tool(const std::vector<std::string>& arguments,
               const RunOptions& options, const std::string& out_path) {
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  check(null_fd >= 0, "open /dev/null");
  // O_EXCL makes an existing file an error, so an earlier output is never overwritten.
  const int out_fd =
      out_path.empty() ? null_fd
                       : ::open(out_path.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  check(out_fd >= 0, "open the output file");
  const ChildPlan plan = plan_child(arguments, options);
  const pid_t child = ::fork();
  check(child >= 0, "fork");
  if (child == 0) exec_child(plan, options, out_fd, null_fd);
  // Without an output path both names hold one descriptor, which must be closed once.
  if (out_fd != null_fd) ::close(out_fd);
  ::close(null_fd);
  return child;
}

RunOutcome run_tool(const std::vector<std::string>& arguments,
                    const RunOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  check(::pipe2(out_pipe, O_CLOEXEC) == 0, "pipe");
  check(::pipe2(err_pipe, O_CLOEXEC) == 0, "pipe");
  // With the reading end gone before the fork, the tool writes to a pipe that nobody can read.
  if (options.output == OutputMode::StdoutNoReader) {
    ::close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  if (options.output == OutputMode::StdoutFull) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    out_pipe[0] = -1;
    out_pipe[1] = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    check(out_pipe[1] >= 0, "open /dev/full");
  }
  // Planned before the fork because the child may not allocate.
  const ChildPlan plan = plan_child(arguments, options);
  const pid_t child = ::fork();
  check(child >= 0, "fork");
  if (child == 0) exec_child(plan, options, out_pipe[1], err_pipe[1]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  RunOutcome outcome;
  // Both pipes end only when the last write end is closed, hence the two closes above; waiting
  // first could deadlock with a child blocked on a full pipe.
  drain(out_pipe[0], err_pipe[0], outcome.out, outcome.err);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) check(errno == EINTR, "waitpid");
  outcome.exited = WIFEXITED(status);
  // Set for a normal exit only; after a signal it keeps its -1 and `signal` tells which one it
  // was.
  if (outcome.exited) outcome.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  return outcome;
}

}  // namespace uidlist::testing
