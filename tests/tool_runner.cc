/*
 * Starts the tool with fork and exec, either waiting for it and collecting its output or leaving
 * it to run with its streams on /dev/null. A waiting run makes two pipes, swaps or closes ends of
 * the first for the special output modes, forks, and has the child put the write ends on
 * descriptors 1 and 2. The parent then closes its own write ends, reads both pipes to their end
 * and only then reaps the child. Descriptors are opened close-on-exec, so the tool keeps just the
 * copies made by dup2.
 */
#include "tool_runner.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace uidlist::testing {
namespace {

// Reads errno, so it must come directly after the call it judges.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + strerror(errno));
}

// Reads both pipes until both are closed; -1 marks one not in use.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  // poll skips entries with a negative descriptor, so a pipe marked -1 needs no case of its own.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = (out_fd >= 0) + (err_fd >= 0);
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      check(false, "poll");
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up or an error without data also sets revents; the read below then reports the end.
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

// Runs in the child and ends in exec or _exit, which skips the exit handlers and stream buffers
// copied from the test. Status 126 means the setup failed, 127 that the program could not be
// started.
[[noreturn]] void exec_child(const std::vector<std::string>& arguments,
                             const RunOptions& options, int out_write,
                             int err_write) {
  switch (options.output) {
    case OutputMode::Capture:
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
    case OutputMode::StdoutNoReader:
    case OutputMode::StdoutFull:
      ::dup2(out_write, 1);
      ::dup2(err_write, 2);
      break;
  }
  if (!options.working_directory.empty() &&
      ::chdir(options.working_directory.c_str()) != 0) {
    ::_exit(126);
  }
  if (options.run_as_uid) {
    // Groups go first and the user last: after setuid the process may no longer change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(*options.run_as_uid) != 0 ||
        ::setuid(*options.run_as_uid) != 0) {
      ::_exit(126);
    }
  }
  // putenv keeps the pointer instead of copying, so the entries must live until exec.
  for (const std::string& entry : options.extra_environment) {
    ::putenv(const_cast<char*>(entry.c_str()));
  }
  std::vector<char*> argv;
  const std::string program =
      options.program.empty() ? tool_path() : options.program;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  ::execve(program.c_str(), argv.data(), environ);
  ::_exit(127);
}

}  // namespace

std::string tool_path() { return UIDLIST_BINARY; }

// Returns the process id; reaping the child is left to the caller.
int spawn_tool(const std::vector<std::string>& arguments,
               const RunOptions& options) {
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  check(null_fd >= 0, "open /dev/null");
  const pid_t child = ::fork();
  check(child >= 0, "fork");
  if (child == 0) exec_child(arguments, options, null_fd, null_fd);
  ::close(null_fd);
  return child;
}

RunOutcome run_tool(const std::vector<std::string>& arguments,
                    const RunOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  check(::pipe2(out_pipe, O_CLOEXEC) == 0, "pipe");
  check(::pipe2(err_pipe, O_CLOEXEC) == 0, "pipe");
  // Closed before the fork, so that no process holds a reading end and the tool's writes fail.
  if (options.output == OutputMode::StdoutNoReader) {
    ::close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  if (options.output == OutputMode::StdoutFull) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    out_pipe[0] = -1;
    // Every write to /dev/full fails as if the disk had no space left.
    out_pipe[1] = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    check(out_pipe[1] >= 0, "open /dev/full");
  }
  const pid_t child = ::fork();
  check(child >= 0, "fork");
  if (child == 0) exec_child(arguments, options, out_pipe[1], err_pipe[1]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  RunOutcome outcome;
  // Reading comes before waiting: a child blocked on a full pipe would never exit.
  drain(out_pipe[0], err_pipe[0], outcome.out, outcome.err);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) check(errno == EINTR, "waitpid");
  outcome.exited = WIFEXITED(status);
  if (outcome.exited) outcome.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  return outcome;
}

}  // namespace uidlist::testing
