#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/process.h"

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

void prepare_standard_streams() {
  // Occupies each closed descriptor among 0, 1 and 2 with /dev/null: open()
  // takes the lowest free descriptor, which is the closed one itself.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null_fd >= 0 && null_fd != fd) ::close(null_fd);
  }
  std::signal(SIGPIPE, SIG_IGN);
}

std::uint64_t current_thread_id() {
  return static_cast<std::uint64_t>(::gettid());
}

void end_process_now(int status) { ::_exit(status); }

}  // namespace uidlist
