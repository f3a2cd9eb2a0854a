// Pass 1 of a run over a list file, in one of its forms, for the rows of
// bench/run_bench.sh that show what each form buys. Exits 0 when the set
// hash it folds is the one the list stores (a fresh list), 1 otherwise.
//
//   first_pass FORM FILE
//
// FORM: tool (pass 1 as the tool runs it), one-thread (the fold on the
// reading thread whatever the processors), two-threads (a worker folds,
// and no hashing thread runs between it and the reading thread, whatever
// the processors), eight-step and
// eight-step-one-thread (the chain with eight steps a lane every time),
// x86-64 and x86-64-one-thread (the kernel for any x86-64 processor, on
// this one), hash-on-worker and hash-on-reader (two threads, the hashing
// always on one: the worker hashes the uids ahead of its chain, or the
// reading thread hashes them as it hands them on), no-chain and
// no-chain-one-thread (the chain taken out: each uid's hashes only
// gathered by XOR).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string_view>

#include "bench_chains.h"
#include "line_stream.h"
#include "list_passes.h"
#include "list_passes_kernel.h"
#include "platform/thread.h"
#include "set_hash_fold.h"

namespace {

using namespace uidlist;

class FdSource final : public RewindableSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  Result<std::size_t> read(std::span<char> into) override {
    const ssize_t got = ::read(fd_, into.data(), into.size());
    if (got < 0) std::exit(2);
    return static_cast<std::size_t>(got);
  }
  Status rewind() override { return {}; }

 private:
  int fd_;
};

// The chain taken out: what it would read of each uid is gathered by XOR,
// so that the hashing ahead of it stays.
class XorChain {
 public:
  [[gnu::always_inline]] void step(const HashedUid& next) {
    gathered_ ^= next.uid.w0 ^ next.uid.w1 ^ next.hash ^ next.half.value();
  }
  [[nodiscard]] SetHash value() const { return {gathered_, 0}; }

 private:
  std::uint64_t gathered_ = 0;
};

// The hashes always on one side: the reading thread's (kHashed) or the
// folding thread's.
template <bool kHashed>
struct HashAlwaysOnOneSide {
  static bool by_reading_thread(const UidBatchRing&) { return kHashed; }
};

// Only the reading: the uids gathered by XOR.
class XorFold {
 public:
  [[gnu::always_inline]] void add(Uid128 uid) { gathered_ ^= uid.w0 ^ uid.w1; }
  std::uint64_t gathered_ = 0;
};

UidLinesRead read_only(LineStream& lines, std::uint32_t count,
                       UidSequence* keep) {
  XorFold fold;
  auto outcome = read_into(lines, count, keep, fold);
  return {std::move(outcome), {{fold.gathered_, 0}, {}}};
}

FoldedUids give_back_only(UidBatchRing& ring) {
  for (;;) {
    const UidBatchRing::Batch batch = ring.take();
    ring.give_back();
    if (batch.last) return {};
  }
}

double thread_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) +
         1e-9 * static_cast<double>(now.tv_nsec);
}

// The worker's fold, timed: what the thread's processor time was when it
// had folded the last batch.
FoldedUids (*timed_fold)(UidBatchRing&) = nullptr;
double worker_seconds = 0;
FoldedUids fold_timed(UidBatchRing& ring) {
  const FoldedUids folded = timed_fold(ring);
  worker_seconds = thread_seconds();
  return folded;
}

// The threads of a form's pass 1: the reading one, a worker that folds, a
// hashing thread between them; kAsTheTool as many as the tool runs here.
constexpr int kAsTheTool = 0;

struct Form {
  std::string_view name;
  FirstPassKernel kernel;
  int threads;
};

}  // namespace

// Kernels of other forms, with AVX2 like the one the tool picks here: the
// uids hashed a block ahead of a chain of each form.
const FirstPassKernel kShortStep =
    first_pass_kernel_with<FoldAhead<ShortStepChain>, ShortStepChain>("short");
const FirstPassKernel kEightStep =
    first_pass_kernel_with<FoldAhead<bench::EightStepChain>,
                           bench::EightStepChain>("eight");
const FirstPassKernel kNoChain =
    first_pass_kernel_with<FoldAhead<XorChain>, XorChain>("none");

int main(int argc, char** argv) {
  const FirstPassKernel& tool = first_pass_kernel();
  static const Form kForms[] = {
      {"tool", tool, kAsTheTool},
      {"one-thread", tool, 1},
      {"two-threads", tool, 2},
      {"eight-step", kEightStep, kAsTheTool},
      {"short-step-one-thread", kShortStep, 1},
      {"eight-step-one-thread", kEightStep, 1},
      {"x86-64", kFirstPassKernelX86_64, kAsTheTool},
      {"x86-64-one-thread", kFirstPassKernelX86_64, 1},
      {"hash-on-worker",
       {"hash-on-worker", nullptr,
        &read_and_hand_on<HashAlwaysOnOneSide<false>>, tool.fold_batches,
        tool.hash_batches, nullptr, nullptr},
       2},
      {"hash-on-reader",
       {"hash-on-reader", nullptr, &read_and_hand_on<HashAlwaysOnOneSide<true>>,
        tool.fold_batches, tool.hash_batches, nullptr, nullptr},
       2},
      {"read-only",
       {"read", &read_only, &read_and_hand_on<HashAlwaysOnOneSide<false>>,
        &give_back_only, nullptr, nullptr, nullptr},
       2},
      {"read-only-one-thread",
       {"read", &read_only, &read_and_hand_on<HashAlwaysOnOneSide<false>>,
        &give_back_only, nullptr, nullptr, nullptr},
       1},
      {"no-chain", kNoChain, kAsTheTool},
      {"no-chain-one-thread", kNoChain, 1},
  };
  const bool verbose = argc == 4 && std::string_view(argv[3]) == "-v";
  if (verbose) --argc;
  const Form* form = nullptr;
  for (const Form& each : kForms) {
    if (argc == 3 && each.name == argv[1]) form = &each;
  }
  const int fd = argc == 3 ? ::open(argv[2], O_RDONLY) : -1;
  if (form == nullptr || fd < 0) {
    std::fprintf(stderr, "usage: first_pass FORM FILE\n");
    return 2;
  }
  FdSource source(fd);
  LineStream lines(source);
  const auto header = read_list_header(lines);
  if (!header) return 2;
  FoldedUids folded;
  const unsigned processors = processors_to_run_on();
  const int threads = form->threads != kAsTheTool ? form->threads
                      : processors >= 3           ? 3
                      : processors == 2           ? 2
                                                  : 1;
  if (threads > 1) {
    timed_fold = form->kernel.fold_batches;
    const auto worker = SetHashWorker::start(
        &fold_timed, threads == 3 ? form->kernel.hash_batches : nullptr);
    if (!worker || worker->hashing_thread() != (threads == 3)) return 2;
    UidBatchRing& ring = worker->ring();
    if (!form->kernel.read_and_hand_on(lines, header->count, nullptr, ring)) {
      return 2;
    }
    folded = worker->finish();
    if (verbose) {
      std::fprintf(stderr,
                   "threads %d, batches %u, %u hashed by the reading thread; "
                   "blocked: reading %u, taking what is handed on %u, taking "
                   "what is passed on %u; ",
                   threads, ring.handed_on().get(), ring.hashed_handed_on(),
                   ring.given_back().blocked_waits(),
                   ring.handed_on().blocked_waits(),
                   ring.passed_on().blocked_waits());
    }
  } else {
    const UidLinesRead read =
        form->kernel.read_and_fold(lines, header->count, nullptr);
    if (!read.outcome) return 2;
    folded = read.folded;
  }
  if (!lines.finish()) return 2;
  if (verbose) {
    std::fprintf(stderr, "%s: main %.3f s, worker %.3f s of processor time\n",
                 argv[1], thread_seconds(), worker_seconds);
  }
  const bool chained = form->name.find("no-chain") == std::string_view::npos &&
                       form->name.find("read-only") == std::string_view::npos;
  return !chained || folded.hash == header->version_hash ? 0 : 1;
}
