// The floors a run of the tool is measured against, each timed inside the
// process and printed in seconds:
//
//   floors stream FILE       read the whole file through a buffer of the
//                            tool's size, as the tool reads it
//   floors split N [zeros]   the chain of the set hash alone, on its split
//                            form (SplitChain): the fold over N decoded
//                            uids whose lane hashes and half-absorbed lanes
//                            were computed beforehand, the floor of every
//                            run; random uids, or uids of eight leading
//                            zero digits (the running value then nearly
//                            always the higher of a pair)
//   floors chain N [zeros]   the same chain with eight steps a lane every
//                            time and the order by conditional moves, the
//                            floor before the split form
//   floors fold N            fold the set hash over N decoded uids, their
//                            lane hashes computed on the way
//   floors avx2 N            the same with the tool's AVX2 chain, which
//                            computes each uid's lane hash in the chain's
//                            own instructions (where the processor has it)
//   floors write FILE OUT    write FILE's bytes to a new file OUT, fsync it
//   floors replace FILE OLD  the replace floor: write FILE's bytes to a new
//                            file beside OLD, fsync it, rename it over OLD
//                            (which frees OLD's blocks), fsync the folder;
//                            what any rewrite that never loses the list
//                            pays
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
#include "set_hash_fold.h"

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

// A uid as the bench lists have them: random, or with eight leading zero
// digits.
uidlist::Uid128 bench_uid(std::mt19937_64& random, bool zeros) {
  const std::uint64_t high = random();
  return {zeros ? high >> 32 : high, random()};
}

std::vector<uidlist::HashedUid> hashed_uids(std::size_t count, bool zeros) {
  std::mt19937_64 random(1);
  std::vector<uidlist::HashedUid> uids;
  uids.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    uids.push_back(uidlist::hashed_uid(bench_uid(random, zeros)));
  }
  return uids;
}

// The chain before its split form: each step absorbs both words of the
// running value, eight steps a lane, and orders the pair by conditional
// moves.
class EightStepChain {
 public:
  [[gnu::always_inline]] void step(const uidlist::HashedUid& next) {
    const std::uint64_t hash =
        uidlist::absorb(uidlist::absorb({}, first_), second_).value();
    const bool running_first = uidlist::is_before({first_, second_}, next.uid);
    const std::uint64_t running_mask = 0 - std::uint64_t{running_first};
    first_ = (hash & running_mask) | (next.hash & ~running_mask);
    second_ = (next.hash & running_mask) | (hash & ~running_mask);
  }
  [[nodiscard]] uidlist::SetHash value() const { return {first_, second_}; }

 private:
  std::uint64_t first_ = 0;
  std::uint64_t second_ = 0;
};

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

#if UIDLIST_AVX2
[[gnu::target("avx2"), gnu::noinline]] uidlist::SetHash avx2_chain(
    const std::vector<uidlist::Uid128>& uids) {
  uidlist::Avx2Fold fold;
  for (const uidlist::Uid128& uid : uids) {
    fold.add(uidlist::UidInRegister::of(uid));
  }
  return fold.finish();
}
#endif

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
  if ((what == "split" || what == "chain") && (argc == 3 || argc == 4)) {
    const bool zeros = argc == 4 && std::string_view(argv[3]) == "zeros";
    const std::vector<uidlist::HashedUid> uids =
        hashed_uids(std::strtoull(argv[2], nullptr, 10), zeros);
    const auto start = Clock::now();
    const uidlist::SetHash hash = what == "split"
                                      ? chain<uidlist::SplitChain>(uids)
                                      : chain<EightStepChain>(uids);
    std::printf("%.6f\n", seconds_since(start));
    return hash.w0 == 42 ? 1 : 0;  // keeps the chain in
  }
#if UIDLIST_AVX2
  if (what == "avx2" && argc == 3 && uidlist::processor_has_avx2()) {
    std::mt19937_64 random(1);
    std::vector<uidlist::Uid128> uids(std::strtoull(argv[2], nullptr, 10));
    for (auto& uid : uids) uid = bench_uid(random, false);
    const auto start = Clock::now();
    const uidlist::SetHash hash = avx2_chain(uids);
    std::printf("%.6f\n", seconds_since(start));
    return hash.w0 == 42 ? 1 : 0;  // keeps the chain in
  }
#endif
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
      "usage: floors stream FILE | split N [zeros] | chain N [zeros] | fold "
      "N | write FILE OUT | replace FILE OLD\n");
  return 2;
}
