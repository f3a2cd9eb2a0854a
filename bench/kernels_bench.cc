// The tool's kernels on a list of 100 000 uids held in memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>

#include "buffered_writer.h"
#include "list_reader.h"
#include "list_update.h"
#include "set_hash.h"
#include "utf8.h"

namespace {

constexpr int kUids = 100000;

const std::string& list_text() {
  static const std::string text = [] {
    std::mt19937_64 random(3);
    uidlist::ListFile list;
    for (int i = 0; i < kUids; ++i) list.uids.push_back({random(), random()});
    list.count = kUids;
    std::string out = "count:" + std::to_string(kUids) +
                      "\nversion:1\nversion_hash:" + std::string(32, '0') +
                      "\n";
    for (const auto& uid : list.uids) out += uidlist::uid_text(uid) + "\n";
    return out;
  }();
  return text;
}

void per_uid(benchmark::State& state) {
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

void BM_ReadList(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(uidlist::read_list_file(list_text()));
  per_uid(state);
}
BENCHMARK(BM_ReadList);

void BM_ReadAndHashList(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(uidlist::read_and_hash_list_file(list_text()));
  }
  per_uid(state);
}
BENCHMARK(BM_ReadAndHashList);

void BM_FoldUids(benchmark::State& state) {
  const auto list = uidlist::read_list_file(list_text());
  for (auto _ : state) benchmark::DoNotOptimize(uidlist::fold_uids(list->uids));
  per_uid(state);
}
BENCHMARK(BM_FoldUids);

void BM_WriteNormalisedList(benchmark::State& state) {
  const auto list = uidlist::read_list_file(list_text());
  const int null_fd = ::open("/dev/null", O_WRONLY);
  for (auto _ : state) {
    uidlist::BufferedWriter out(null_fd);
    benchmark::DoNotOptimize(
        uidlist::write_normalised_list(out, *list, 2, uidlist::SetHash{}));
  }
  ::close(null_fd);
  per_uid(state);
}
BENCHMARK(BM_WriteNormalisedList);

}  // namespace

BENCHMARK_MAIN();
