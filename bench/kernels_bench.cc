// The tool's kernels on a list of 100 000 uids held in memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "buffered_writer.h"
#include "line_stream.h"
#include "list_passes_kernel.h"
#include "list_reader.h"
#include "list_update.h"
#include "set_hash.h"
#include "uid_hex.h"
#include "utf8.h"

namespace {

// Times the stages a list goes through, from the UTF-8 check and the reading to the fold and the
// writing, over one fixed set of uids. The uids, and the list text made from them, are built on
// first use and then shared by the benchmarks, which only read them. Each benchmark runs its stage
// once an iteration and ends with the same rate report, so their figures can be compared.
constexpr int kUids = 100000;

const std::vector<uidlist::Uid128>& uids() {
  static const std::vector<uidlist::Uid128> values = [] {
    // The fixed seed gives the same uids in every run, so timings of different builds compare like
    // with like.
    std::mt19937_64 random(3);
    std::vector<uidlist::Uid128> made(kUids);
    for (auto& uid : made) uid = {random(), random()};
    return made;
  }();
  return values;
}

const std::string& list_text() {
  static const std::string text = [] {
    std::string out = "count:" + std::to_string(kUids) +
                      "\nversion:1\nversion_hash:" + std::string(32, '0') +
                      "\n";
    for (const auto& uid : uids()) out += uidlist::uid_text(uid) + "\n";
    return out;
  }();
  return text;
}

void per_uid(benchmark::State& state) {
  // Called after the timing loop, when the iteration count is final. The byte rate counts the
  // list's text even where a benchmark works on decoded uids only.
  state.SetItemsProcessed(state.iterations() * kUids);
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(list_text().size()));
}

void BM_Utf8Check(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(uidlist::is_valid_utf8(list_text()));
  per_uid(state);
}
BENCHMARK(BM_Utf8Check);

// The reading of pass 1 without the fold: stream, lines, decoding.
void BM_ReadList(benchmark::State& state) {
  for (auto _ : state) {
    // Reading uses up the source and the stream, so each iteration makes its own.
    uidlist::TextSource source(list_text());
    uidlist::LineStream lines(source);
    // Summing a word of each uid gives the decoding a result that is used, so the compiler cannot
    // drop it.
    std::uint64_t sum = 0;
    benchmark::DoNotOptimize(uidlist::read_list(lines, [&](uidlist::Uid128 u) {
      sum += u.w1;
      return uidlist::Status{};
    }));
    benchmark::DoNotOptimize(sum);
  }
  per_uid(state);
}
BENCHMARK(BM_ReadList);

// Pass 1's uid lines on one processor: the reading with the fold inside,
// by the kernel of this processor.
void BM_ReadAndFoldList(benchmark::State& state) {
  const uidlist::FirstPassKernel& kernel = uidlist::first_pass_kernel();
  for (auto _ : state) {
    uidlist::TextSource source(list_text());
    uidlist::LineStream lines(source);
    // The header has to be taken off the stream first: the kernel goes on from the uid lines and
    // needs their count.
    const auto header = uidlist::read_list_header(lines);
    benchmark::DoNotOptimize(
        kernel.read_and_fold(lines, header->count, nullptr).folded);
  }
  per_uid(state);
}
BENCHMARK(BM_ReadAndFoldList);

// The chain alone: the fold over uids whose lane hashes and halves are
// known.
void BM_Chain(benchmark::State& state) {
  std::vector<uidlist::HashedUid> hashed;
  for (const auto& uid : uids()) {
    // Hashed before the timing loop, so that only the chain's steps are measured.
    const std::uint64_t hash = uidlist::lane_hash(uid);
    hashed.push_back({uid, hash, uidlist::absorb({}, hash)});
  }
  for (auto _ : state) {
    uidlist::ShortStepChain running;
    for (const auto& uid : hashed) running.step(uid);
    benchmark::DoNotOptimize(running.value());
  }
  per_uid(state);
}
BENCHMARK(BM_Chain);

void BM_FoldUids(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(uidlist::fold_uids(uids()));
  per_uid(state);
}
BENCHMARK(BM_FoldUids);

void BM_WriteNormalisedList(benchmark::State& state) {
  // Writes to the null device are discarded, which leaves the disk out of the time.
  const int null_fd = ::open("/dev/null", O_WRONLY);
  for (auto _ : state) {
    uidlist::BufferedWriter out(uidlist::system_file_system(), null_fd);
    benchmark::DoNotOptimize(uidlist::write_normalised_list(
        out, {kUids, 2, uidlist::SetHash{}}, uids()));
  }
  ::close(null_fd);
  per_uid(state);
}
BENCHMARK(BM_WriteNormalisedList);

}  // namespace

BENCHMARK_MAIN();
