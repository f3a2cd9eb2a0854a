// The floors a run of the tool is measured against, each timed inside the
// process and printed in seconds:
//
//   floors stream FILE         read the whole file through a buffer of the
//                              tool's size, as the tool reads it
//   floors chain SHAPE N       the chain of the set hash alone, the short
//                              step where the order allows (the tool's
//                              ShortStepChain): N uids of SHAPE
//                              (bench_uids.h) whose lane hashes and halves
//                              were computed beforehand; the floor of
//                              every run
//   floors chain8 SHAPE N      the same with eight steps a lane every time,
//                              the pair ordered by conditional moves
//   floors fold SHAPE N        the tool's fold over N decoded uids in
//                              memory, their hashes computed on the way
//                              (the kernel of this processor)
//   floors write FILE OUT      write FILE's bytes to a new file OUT, fsync
//   floors replace FILE OLD    the replace floor: write FILE's bytes to a
//                              new file beside OLD, fsync it, rename it over
//                              OLD (which frees OLD's blocks), fsync the
//                              folder; what any rewrite that never loses
//                              the list pays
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

#include "bench_chains.h"
#include "bench_uids.h"
#include "line_stream.h"
#include "list_passes_kernel.h"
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

std::vector<uidlist::HashedUid> hashed_uids(uidlist::bench::Shape shape,
                                            std::size_t count) {
  std::vector<uidlist::HashedUid> hashed;
  hashed.reserve(count);
  for (const uidlist::Uid128& uid :
       uidlist::bench::uids_of_shape(shape, count, count)) {
    const std::uint64_t hash = uidlist::lane_hash(uid);
    hashed.push_back({uid, hash, uidlist::absorb({}, hash)});
  }
  return hashed;
}

template <typename Chain>
[[gnu::noinline]] uidlist::SetHash chain(
    const std::vector<uidlist::HashedUid>& uids) {
  Chain running;
  for (const uidlist::HashedUid& uid : uids) running.step(uid);
  return running.value();
}

// Writes `content` to `fd` in pieces of 1 MiB, then syncs and closes it.
bool write_and_sync(int fd, const std::string& content) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t put =
        ::write(fd, content.data() + done,
                std::min<std::size_t>(content.size() - done, 1 << 20));
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return ::fsync(fd) == 0 && ::close(fd) == 0;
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
  uidlist::bench::Shape shape{};
  const bool shaped = argc == 4 && uidlist::bench::shape_named(argv[2], shape);
  if ((what == "chain" || what == "chain8") && shaped) {
    const std::vector<uidlist::HashedUid> uids =
        hashed_uids(shape, std::strtoull(argv[3], nullptr, 10));
    const auto start = Clock::now();
    const uidlist::SetHash hash =
        what == "chain" ? chain<uidlist::ShortStepChain>(uids)
                        : chain<uidlist::bench::EightStepChain>(uids);
    std::printf("%.6f\n", seconds_since(start));
    return hash.w0 == 42 ? 1 : 0;  // keeps the chain in
  }
  if (what == "fold" && shaped) {
    const std::vector<uidlist::Uid128> uids = uidlist::bench::uids_of_shape(
        shape, std::strtoull(argv[3], nullptr, 10), 1);
    const auto start = Clock::now();
    const uidlist::SetHash hash = uidlist::first_pass_kernel().fold(uids);
    std::printf("%.6f\n", seconds_since(start));
    return hash.w0 == 42 ? 1 : 0;
  }
  if (what == "write" && argc == 4) {
    const std::string content = read_whole(argv[2]);
    const auto start = Clock::now();
    const int fd = ::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!write_and_sync(fd, content)) return 1;
    std::printf("%.6f\n", seconds_since(start));
    return 0;
  }
  if (what == "replace" && argc == 4) {
    const std::string content = read_whole(argv[2]);
    const std::string old_path = argv[3];
    const std::string folder = old_path.find('/') == std::string::npos
                                   ? "."
                                   : old_path.substr(0, old_path.rfind('/'));
    const std::string new_path = old_path + ".new";
    const auto start = Clock::now();
    const int fd = ::open(new_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!write_and_sync(fd, content)) return 1;
    if (::rename(new_path.c_str(), old_path.c_str()) != 0) return 1;
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir < 0 || ::fsync(dir) != 0 || ::close(dir) != 0) return 1;
    std::printf("%.6f\n", seconds_since(start));
    return 0;
  }
  std::fprintf(
      stderr,
      "usage: floors stream FILE | chain SHAPE N | chain8 SHAPE N | fold "
      "SHAPE N | write FILE OUT | replace FILE OLD\n");
  return 2;
}
