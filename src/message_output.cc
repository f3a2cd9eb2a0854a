#include "message_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <expected>
#include <source_location>
#include <string>

#include "fatal_stop.h"
#include "os_error.h"
#include "uidlist_types.h"

namespace uidlist {
namespace {

[[noreturn]] void printing_failed(
    Stream stream, std::string_view reason,
    std::source_location where = std::source_location::current()) {
  std::string message = "failed printing to ";
  message += stream == Stream::Out ? "stdout" : "stderr";
  message += ": ";
  message += reason;
  fatal_stop(message, where);
}

std::string os_reason(int code) {
  return os_error_text(code) + " (os error " + std::to_string(code) + ")";
}

std::string with_line_feed(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line += text;
  line += '\n';
  return line;
}

int descriptor_of(Stream stream) {
  return stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO;
}

// Writes all of `line`, or gives the reason it could not be written. A
// stream the process does not have takes the line without complaint.
std::expected<void, std::string> write_line(Stream stream,
                                            std::string_view line) {
  while (!line.empty()) {
    const ssize_t written =
        ::write(descriptor_of(stream), line.data(), line.size());
    if (written < 0) {
      const int code = errno;
      if (code == EINTR) continue;
      if (code == EBADF) return {};
      return std::unexpected(os_reason(code));
    }
    if (written == 0) return std::unexpected(std::string(kWriteZeroMessage));
    line.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

void print_line(Stream stream, std::string_view text) {
  const auto written = write_line(stream, with_line_feed(text));
  if (!written) printing_failed(stream, written.error());
}

void print_line_ignoring_failure(Stream stream, std::string_view text) {
  static_cast<void>(write_line(stream, with_line_feed(text)));
}

void prepare_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open() takes the lowest free descriptor, which is `fd` itself.
    const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null_fd >= 0 && null_fd != fd) ::close(null_fd);
  }
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace uidlist
