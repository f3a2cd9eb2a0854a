// The fold of the set hash over a list's uids as a reader hands them on.
//
// The uids gather in batches. Each group of sixteen gets its uids' lane
// hashes at once, off the chain, and is moved into the batch being filled;
// a full batch goes to the chain of the fold, which runs on a worker
// thread. The chain is the slowest part of a run, and with the reading,
// decoding and hashing on the main thread beside it, a run takes little
// longer than the chain alone. A list of less than one batch, or a run
// that gets no thread, steps its batches on the calling thread; the set
// hash is the same.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/thread.h"
#include "set_hash.h"
#include "uidlist_types.h"

namespace uidlist {

class SetHashFold {
 public:
  static constexpr std::uint32_t kBatchSize = 4096;
  // Where the chain runs: on a worker thread from the first full batch on,
  // or always on the calling thread (for the tests, which compare the two).
  enum class Chain { OnWorkerThread, OnCallingThread };

  // A fold of no uids yet; nothing when its batches' memory cannot be had.
  [[nodiscard]] static std::unique_ptr<SetHashFold> create(
      Chain chain = Chain::OnWorkerThread);

  SetHashFold(const SetHashFold&) = delete;
  SetHashFold& operator=(const SetHashFold&) = delete;
  // Stops the worker thread, if one runs, before the batches go.
  ~SetHashFold();

  [[gnu::always_inline]] void add(Uid128 uid) {
    group_[grouped_] = uid;
    if (++grouped_ == kGroupSize) move_group();
  }

  // The set hash of the uids added, in the order added; zero for none.
  // The fold is over afterwards: the same hash again, nothing more added.
  [[nodiscard]] SetHash finish();

  // Whether the chain runs on a worker thread.
  [[nodiscard]] bool chain_on_worker() const { return worker_.started(); }

  // A uid and its lane hash, as the chain takes them.
  struct Step {
    Uid128 uid;
    std::uint64_t uid_hash;
  };

 private:
  static constexpr std::uint32_t kGroupSize = 16;
  static constexpr std::uint32_t kBatches = 4;
  static constexpr std::size_t kLine = 64;

  struct alignas(kLine) Batch {
    Step steps[kBatchSize];
    std::uint32_t size = 0;
    bool last = false;  // the worker ends after this one
  };

  explicit SetHashFold(Chain chain) : filling_(&batches_[0]), chain_(chain) {}

  // Hashes the group and moves it into the batch being filled.
  void store_group();
  // The same for a full group, and the batch handed on when full.
  void move_group();
  // The batch being filled is full, or the last: stepped here or handed to
  // the worker.
  void hand_on_batch(bool last);
  // Hands the batch being filled to the worker, then waits until the next
  // one is free to fill.
  void publish(bool last);
  // The worker's loop: the chain over each batch handed on, in order.
  static void run_chain(void* fold);
  void run_chain();

  // Each thread's own fields, and each count the other side waits on, in
  // cache lines of their own: a line that both threads write passes from
  // core to core at every write.
  // The main thread's: the group in the making stays in its cache.
  alignas(kLine) Uid128 group_[kGroupSize];
  std::uint64_t group_hashes_[kGroupSize];
  std::uint32_t grouped_ = 0;
  Batch* filling_;
  std::uint32_t filled_ = 0;
  std::uint32_t published_count_ = 0;
  Chain chain_;
  bool tried_worker_ = false;
  bool finished_ = false;
  // The running value between batches; the worker's while it runs.
  alignas(kLine) RunningHash running_;
  // Batches handed to the worker and batches it has stepped, counted from
  // the start; each side waits on the other's count.
  alignas(kLine) std::atomic<std::uint32_t> published_{0};
  alignas(kLine) std::atomic<std::uint32_t> consumed_{0};
  alignas(kLine) Batch batches_[kBatches];
  WorkerThread worker_;  // last: it stops before the rest goes
};

}  // namespace uidlist
