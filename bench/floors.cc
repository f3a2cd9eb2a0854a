// The floors a run of the tool is measured against, each timed inside the
// process and printed in seconds:
//
//   floors stream FILE       read the whole file through a buffer of the
//                            tool's size, as the tool reads it
//   floors chain N           the chain of the set hash alone: the fold over
//                            N decoded uids whose own lane hashes were
//                            computed beforehand, the floor of every run
//   floors fold N            fold the set hash over N decoded uids, their
//                            lane hashes computed on the way
//   floors write FILE OUT    write FILE's bytes to a new file OUT, fsync it
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "line_stream.h"
#include "set_hash.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string read_whole(const char* path) {
  const int fd = ::open(path, O_RDONLY);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) std::exit(1);
  std::string content;
  content.resize_and_overwrite(static_cast<std::size_t>(info.st_size),
                               [](char*, std::size_t n) { return n; });
  std::size_t used = 0;
  while (used < content.size()) {
    const ssize_t got =
        ::read(fd, content.data() + used, content.size() - used);
    if (got <= 0) std::exit(1);
    used += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return content;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view what = argc > 1 ? argv[1] : "";
  if (what == "stream" && argc == 3) {
    const auto start = Clock::now();
    const int fd = ::open(argv[2], O_RDONLY);
    static char buffer[uidlist::kReadBufferSize];
    ssize_t got;
    std::size_t total = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) total += got;
    std::printf("%.6f\n", seconds_since(start));
    return total == 0 ? 1 : 0;
  }
  if (what == "chain" && argc == 3) {
    std::mt19937_64 random(1);
    struct HashedUid {
      uidlist::Uid128 uid;
      std::uint64_t hash;
    };
    std::vector<HashedUid> uids(std::strtoull(argv[2], nullptr, 10));
    for (auto& [uid, hash] : uids) {
      uid = {random(), random()};
      hash = uidlist::lane_hash(uid);
    }
    const auto start = Clock::now();
    uidlist::RunningHashPortable running;
    for (const auto& [uid, hash] : uids) running.step(uid, hash);
    std::printf("%.6f\n", seconds_since(start));
    return running.value().w0 == 42 ? 1 : 0;  // keeps the fold in
  }
  if (what == "fold" && argc == 3) {
    std::mt19937_64 random(1);
    std::vector<uidlist::Uid128> uids(std::strtoull(argv[2], nullptr, 10));
    for (auto& uid : uids) uid = {random(), random()};
    const auto start = Clock::now();
    // The bare fold: the mixing step over each decoded uid, in order.
    uidlist::SetHash hash;
    for (const uidlist::Uid128& uid : uids) {
      hash = uidlist::combine_pair(hash, uid);
    }
    std::printf("%.6f\n", seconds_since(start));
    return hash.w0 == 42 ? 1 : 0;  // keeps the fold from being optimised away
  }
  if (what == "write" && argc == 4) {
    const std::string content = read_whole(argv[2]);
    const auto start = Clock::now();
    const int fd = ::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::size_t done = 0;
    while (done < content.size()) {
      const ssize_t put =
          ::write(fd, content.data() + done,
                  std::min<std::size_t>(content.size() - done, 1 << 20));
      if (put <= 0) return 1;
      done += static_cast<std::size_t>(put);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) return 1;
    std::printf("%.6f\n", seconds_since(start));
    return 0;
  }
  std::fprintf(
      stderr,
      "usage: floors stream FILE | chain N | fold N | write FILE OUT\n");
  return 2;
}
