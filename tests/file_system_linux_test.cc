// The Linux side of the rewrite's file calls, where only a real system can
// show what they do: a read or a write that waits is cut short by an
// interruption, and one that a signal cut short without one is made again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <functional>

#include "platform/file_system.h"
#include "platform/process.h"

namespace uidlist {
namespace {

// Runs `body` in a child process, which may change its signals freely, and
// gives its exit status: -1 when a signal ended it, or when it still waited
// after five seconds (it is killed then).
int in_child(const std::function<int()>& body) {
  const pid_t child = ::fork();
  // The child ends as the tool does, its coverage counts written first.
  if (child == 0) end_process_now(body());
  int status = 0;
  for (int waited_ms = 0; ::waitpid(child, &status, WNOHANG) == 0;
       waited_ms += 10) {
    if (waited_ms >= 5000) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return -1;
    }
    ::usleep(10000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

constexpr int kInterrupted = 10;
constexpr int kOther = 11;

int outcome_of(const RunError& error) {
  return error == RunError::from_kind(RunErrorKind::Interrupted) ? kInterrupted
                                                                 : kOther;
}

// A pipe whose reading end nobody reads, filled up, so that a write waits.
std::array<int, 2> full_pipe() {
  std::array<int, 2> ends{};
  if (::pipe(ends.data()) != 0) ::_exit(kOther);
  ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
  const std::array<char, 4096> block{};
  while (::write(ends[1], block.data(), block.size()) > 0) {
  }
  ::fcntl(ends[1], F_SETFL, 0);
  return ends;
}

TEST(FileSystemLinux, AnInterruptionCutsAWaitingReadOrWriteShort) {
  // SIGALRM is an interruption: the run notes it and the waiting call
  // ends with Kind(Interrupted), instead of waiting on.
  EXPECT_EQ(in_child([] {
              prepare_process();
              const std::array<int, 2> ends = full_pipe();
              ::ualarm(100000, 0);
              const Result<std::size_t> written =
                  system_file_system().write(ends[1], "x");
              return written ? 0 : outcome_of(written.error());
            }),
            kInterrupted);
  EXPECT_EQ(in_child([] {
              prepare_process();
              std::array<int, 2> ends{};
              if (::pipe(ends.data()) != 0) return kOther;
              ::ualarm(100000, 0);
              std::array<char, 16> into{};
              const Result<std::size_t> got = read_file(ends[0], into);
              return got ? 0 : outcome_of(got.error());
            }),
            kInterrupted);
}

TEST(FileSystemLinux, AWriteCutShortByASignalThatIsNoInterruptionGoesOn) {
  // A handler of its own, which notes nothing: the write is made again,
  // and completes once the pipe is read.
  EXPECT_EQ(in_child([] {
              prepare_process();
              struct sigaction quiet {};
              quiet.sa_handler = [](int) {};
              ::sigaction(SIGALRM, &quiet, nullptr);
              const std::array<int, 2> ends = full_pipe();
              ::ualarm(100000, 0);
              if (::fork() == 0) {
                ::usleep(300000);
                std::array<char, 65536> drain{};
                static_cast<void>(::read(ends[0], drain.data(), drain.size()));
                ::_exit(0);
              }
              const Result<std::size_t> written =
                  system_file_system().write(ends[1], "x");
              return written && *written == 1 ? 0 : kOther;
            }),
            0);
}

}  // namespace
}  // namespace uidlist
