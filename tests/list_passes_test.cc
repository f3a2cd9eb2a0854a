#include "list_passes.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <random>
#include <tuple>
#include <vector>

#include "list_fixtures.h"
#include "list_passes_kernel.h"
#include "list_replacement.h"
#include "list_update.h"
#include "set_hash.h"
#include "temp_dir.h"
#include "uid_hex.h"
#include "uid_shapes.h"

namespace uidlist {
namespace {

using namespace fixtures;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A list whose first reading gives `first` and every later one `again`,
// as when another program changes the list between the two passes.
class ChangingSource final : public RewindableSource {
 public:
  ChangingSource(std::string first, std::string again)
      : first_(std::move(first)), again_(std::move(again)) {}
  Result<std::size_t> read(std::span<char> into) override {
    const std::string& text = rewound_ ? again_ : first_;
    const std::size_t size = std::min(into.size(), text.size() - offset_);
    text.copy(into.data(), size, offset_);
    offset_ += size;
    return size;
  }
  Status rewind() override {
    rewound_ = true;
    offset_ = 0;
    return {};
  }

 private:
  std::string first_, again_;
  bool rewound_ = false;
  std::size_t offset_ = 0;
};

TEST(ListPasses, TheFirstPassReadsTheWholeListBeforeAFaultCounts) {
  const std::string stale = list("2", "7", kZero, kUidA + "\n" + kUidB + "\n");
  for (const SecondPass second :
       {SecondPass::ReadAgain, SecondPass::FromMemory}) {
    TextSource source(stale, 5);
    ListPasses passes(source, second, 64);
    const auto first = passes.read_first();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->header, (ListHeader{2, 7, {}}));
    EXPECT_EQ(uid_text(first->hash), kHashAB);
    // Only a list that cannot be read twice costs memory for its uids.
    const std::vector<Uid128> kept(passes.kept_uids().begin(),
                                   passes.kept_uids().end());
    const std::vector<Uid128> all{kA, kB};
    EXPECT_EQ(kept,
              second == SecondPass::FromMemory ? all : std::vector<Uid128>{});
  }

  const std::string short_by_one = list("3", "7", kZero, kUidA + "\n");
  TextSource faulty(short_by_one);
  const auto fault = ListPasses(faulty, SecondPass::ReadAgain).read_first();
  ASSERT_FALSE(fault);
  const auto* format = std::get_if<FormatFault>(&fault.error());
  ASSERT_NE(format, nullptr);
  EXPECT_EQ(format->message, "Count was incorrect");

  const std::string not_utf8 = short_by_one + "\n\xFF";
  TextSource invalid(not_utf8);
  const auto error = ListPasses(invalid, SecondPass::ReadAgain).read_first();
  ASSERT_FALSE(error);
  const auto* run_error = std::get_if<RunError>(&error.error());
  ASSERT_NE(run_error, nullptr);
  EXPECT_EQ(*run_error, RunError::with_message(RunErrorKind::InvalidData,
                                               kInvalidUtf8Message));
}

// A list of every form of uid line, of several batches of uids, and the
// uids it holds.
struct LinesOfEveryForm {
  std::string text;
  std::vector<Uid128> uids;
};
LinesOfEveryForm lines_of_every_form(std::size_t count) {
  std::mt19937_64 random(77);
  LinesOfEveryForm made;
  std::string body;
  for (std::size_t i = 0; i < count; ++i) {
    const Uid128 uid{i % 7 == 0 ? random() >> 40 : random(), random()};
    made.uids.push_back(uid);
    std::string line = uid_text(uid);
    switch (i % 6) {
      case 1:
        for (char& c : line) c = static_cast<char>(std::tolower(c));
        break;
      case 2: line += '\r'; break;
      case 3: line = " " + line + "\t"; break;
      case 4:
        if (line[0] == '0') line = "+" + line.substr(1);
        break;
      default: break;
    }
    body += line + '\n';
  }
  made.text = list(std::to_string(count), "7", kZero, body);
  return made;
}

#if defined(__linux__)
// The calling thread on the first `count` of its processors for the
// scope's length, as `taskset` would run the tool; the processors it had
// back after. Not pinned when it has fewer (too_few()).
class OnProcessors {
 public:
  explicit OnProcessors(int count) {
    ::sched_getaffinity(0, sizeof before_, &before_);
    too_few_ = CPU_COUNT(&before_) < count;
    if (too_few_) return;
    cpu_set_t first;
    CPU_ZERO(&first);
    for (int cpu = 0; CPU_COUNT(&first) < count; ++cpu) {
      if (CPU_ISSET(cpu, &before_)) CPU_SET(cpu, &first);
    }
    pinned_ = ::sched_setaffinity(0, sizeof first, &first) == 0;
  }
  OnProcessors(const OnProcessors&) = delete;
  OnProcessors& operator=(const OnProcessors&) = delete;
  ~OnProcessors() {
    if (pinned_) ::sched_setaffinity(0, sizeof before_, &before_);
  }
  [[nodiscard]] bool pinned() const { return pinned_; }
  [[nodiscard]] bool too_few() const { return too_few_; }

 private:
  cpu_set_t before_;
  bool pinned_ = false;
  bool too_few_ = false;
};

// Pass 1 as a run takes it: on one processor the reading thread folds; on
// two a worker thread folds every batch, the last one part full; on three
// a hashing thread runs between the two. For a list that can be read
// again and one that cannot, with its lines cut by buffers and reads of
// several sizes, it reads as the uids' plain fold says. (The processors
// the test does not have are left out.)
TEST(ListPasses, TheFirstPassReadsTheSameOnOneProcessorAsOnSeveral) {
  constexpr std::size_t kUids = 3 * UidBatchRing::kBatchSize + 123;
  const LinesOfEveryForm made = lines_of_every_form(kUids);
  const SetHash expected = testing::step_by_step(made.uids);
  for (const std::size_t buffer :
       {std::size_t{64}, std::size_t{1000}, kReadBufferSize}) {
    for (const std::size_t chunk :
         {std::size_t{7}, std::size_t{4096}, made.text.size()}) {
      for (const SecondPass second :
           {SecondPass::ReadAgain, SecondPass::FromMemory}) {
        for (const int processors : {1, 2, 3}) {
          SCOPED_TRACE(
              ::testing::Message()
              << "buffer " << buffer << " reads " << chunk << " processors "
              << processors
              << (second == SecondPass::FromMemory ? " from memory" : ""));
          TextSource source(made.text, chunk);
          ListPasses passes(source, second, buffer);
          std::optional<OnProcessors> pinned(std::in_place, processors);
          if (pinned->too_few()) continue;
          ASSERT_TRUE(pinned->pinned());
          const auto first = passes.read_first();
          pinned.reset();
          ASSERT_TRUE(first);
          EXPECT_EQ(first->header.count, kUids);
          EXPECT_EQ(first->hash, expected);
          EXPECT_EQ(passes.threads_of_first_pass(), processors);
          EXPECT_EQ(passes.batches_folded_on_worker(),
                    processors == 1 ? 0 : kUids / UidBatchRing::kBatchSize + 1);
        }
      }
    }
  }
}
#endif

// Each kernel this processor runs reads the uid lines of every form, with
// the fold on the reading thread, on a worker, and on a worker after a
// hashing thread, to the same set hash and digest as the plain fold and
// UidDigest::add, and keeps every uid when asked to.
TEST(ListPasses, EveryKernelReadsTheUidLinesAsThePlainFold) {
  const LinesOfEveryForm made =
      lines_of_every_form(2 * UidBatchRing::kBatchSize + 5);
  FoldedUids expected{testing::step_by_step(made.uids), {}};
  for (const Uid128& uid : made.uids) expected.digest.add(uid);
  for (const FirstPassKernel* kernel : runnable_first_pass_kernels()) {
    for (const int threads : {1, 2, 3}) {
      for (const std::size_t buffer : {std::size_t{100}, kReadBufferSize}) {
        SCOPED_TRACE(::testing::Message() << kernel->kind << " threads "
                                          << threads << " buffer " << buffer);
        TextSource source(made.text, 4093);
        LineStream lines(source, buffer);
        const auto header = read_list_header(lines);
        ASSERT_TRUE(header);
        UidSequence kept;
        UidLinesRead read;
        if (threads > 1) {
          const auto worker = SetHashWorker::start(
              kernel->fold_batches,
              threads == 3 ? kernel->hash_batches : nullptr);
          ASSERT_NE(worker, nullptr);
          ASSERT_EQ(worker->hashing_thread(), threads == 3);
          read.outcome = kernel->read_and_hand_on(lines, header->count, &kept,
                                                  worker->ring());
          read.folded = worker->finish();
        } else {
          read = kernel->read_and_fold(lines, header->count, &kept);
        }
        ASSERT_TRUE(read.outcome);
        EXPECT_EQ(read.folded.hash, expected.hash);
        EXPECT_EQ(read.folded.digest, expected.digest);
        EXPECT_TRUE(std::ranges::equal(kept.view(), made.uids));
      }
    }
  }
}

// The run picks the kernel of the processor it is on: the one for AVX2
// where the processor has it (asked here on its own), the one for any
// x86-64 where it has not, the portable one elsewhere. The unit tests run
// once more on an emulated processor without AVX2, which tells them so.
TEST(ListPasses, TheRunPicksTheKernelOfItsProcessor) {
#if defined(__x86_64__) && defined(__linux__)
  const bool avx2 = __builtin_cpu_supports("avx2");
  EXPECT_EQ(first_pass_kernel().kind, avx2 ? "avx2" : "x86-64");
  if (std::getenv("UIDLIST_TEST_PROCESSOR_WITHOUT_AVX2") != nullptr) {
    EXPECT_FALSE(avx2);
  }
#elif defined(__x86_64__)
  EXPECT_EQ(first_pass_kernel().kind, "x86-64");
#else
  EXPECT_EQ(first_pass_kernel().kind, "portable");
#endif
  EXPECT_EQ(runnable_first_pass_kernels()[0], &first_pass_kernel());
}

// The outcome of a rewrite whose second pass is `second`, and the list
// after.
std::pair<Status, std::string> rewrite(ChangingSource& source,
                                       SecondPass second) {
  ListPasses passes(source, second);
  const FirstReading first = passes.read_first().value();
  TempDir dir;
  const std::string path = dir.file("list.txt");
  write_file(path, "old\n");
  Result<OpenedList> opened = open_list(path);
  if (!opened) return {std::unexpected(opened.error()), ""};
  const Status outcome = replace_list_content(
      system_file_system(), *opened, 1 << 30,
      [&](BufferedWriter& out) {
        return passes.write_new_content(out,
                                        bumped_header(first.header, {3, 4}));
      },
      nullptr);
  return {outcome, read_file(path)};
}

TEST(ListPasses, WritesTheUidsOfTheSecondReadingInNormalisedForm) {
  const std::string text = list(
      "2", "7", kZero, " " + kUidB + "\r\n+0112233445566778899aabbccddeeff\nx");
  ChangingSource source(text, text);
  const auto [outcome, after] = rewrite(source, SecondPass::ReadAgain);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(after, list("2", "8", "00000000000000030000000000000004",
                        kUidB + "\n" + kUidA + "\n"));
}

TEST(ListPasses, AListChangedBetweenThePassesIsLeftAsItWas) {
  const std::string first = list("2", "7", kZero, kUidA + "\n" + kUidB + "\n");
  const std::string cases[] = {
      "",                                                  // emptied
      list("2", "7", kZero, kUidA + "\n"),                 // cut short
      list("2", "7", kZero, kUidB + "\n" + kUidA + "\n"),  // reordered
      list("2", "7", kZero, kUidA + "\n" + kUidA + "\n"),  // one uid changed
      list("2", "8", kZero, kUidA + "\n" + kUidB + "\n"),  // another header
      list("2", "7", kZero, " " + kUidA + "\n" + kUidB + "\n"),  // moved
      list("2", "7", kZero, kUidA + "\n-1" + kUidB.substr(2) + "\n"),
  };
  for (const std::string& again : cases) {
    ChangingSource source(first, again);
    const auto [outcome, after] = rewrite(source, SecondPass::ReadAgain);
    EXPECT_EQ(outcome, Status(std::unexpected(RunError::with_message(
                           RunErrorKind::Other, kListChangedMessage))))
        << again;
    EXPECT_EQ(after, "old\n") << again;
  }
}

// The look at the list's bytes just before the commit sees what the second
// pass would: the same list passes, any change fails with the list-changed
// error. A list kept in memory is not read again.
TEST(ListPasses, TheCheckBeforeTheCommitSeesAChangeOfTheBytes) {
  const std::string first = list("2", "7", kZero, kUidA + "\n" + kUidB + "\n");
  const std::string changed =
      list("2", "7", kZero, kUidA + "\n" + kUidA + "\n");
  const Status kChanged = std::unexpected(
      RunError::with_message(RunErrorKind::Other, kListChangedMessage));
  for (const auto& [again, second, expected] :
       {std::tuple{first, SecondPass::ReadAgain, Status{}},
        std::tuple{changed, SecondPass::ReadAgain, kChanged},
        std::tuple{changed, SecondPass::FromMemory, Status{}}}) {
    ChangingSource source(first, again);
    ListPasses passes(source, second);
    ASSERT_TRUE(passes.read_first());
    EXPECT_EQ(passes.check_read_again(), expected) << again;
  }
}

TEST(ListPasses, FromMemoryWritesTheUidsOfTheFirstReadingWithoutReadingAgain) {
  const std::string text = list(
      "2", "7", kZero, " " + kUidB + "\r\n+0112233445566778899aabbccddeeff\nx");
  ChangingSource source(text, "");  // read again, it would be a change
  const auto [outcome, after] = rewrite(source, SecondPass::FromMemory);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(after, list("2", "8", "00000000000000030000000000000004",
                        kUidB + "\n" + kUidA + "\n"));
}

}  // namespace
}  // namespace uidlist
