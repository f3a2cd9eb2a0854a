#include "set_hash_fold.h"

#include <chrono>
#include <new>

#include "processor_kind.h"

namespace uidlist {
namespace {

// How long a waiting thread looks at the count before it blocks: longer
// than most waits for a batch while the two threads keep pace, and than
// the system takes to wake a blocked thread, far shorter than a pause of
// the list's source.
constexpr auto kLookingBeforeBlocking = std::chrono::microseconds(200);
constexpr int kLooksBetweenClocks = 64;

// A folding or hashing thread that has caught up sleeps until this many
// batches wait for it, or the last; a reading thread that has filled every
// batch, until half of them are free: each wake-up is a system call on the
// other thread.
constexpr std::uint32_t kBatchesToWakeFolding = 4;
constexpr std::uint32_t kFreeToWakeReading = UidBatchRing::kBatches / 2;

void pause_briefly() {
#if UIDLIST_SSE2
  _mm_pause();
#endif
}

}  // namespace

// The count is stored before the waiter's wake_at_ is read, and wake_at_
// is stored before the waiter reads the count again (both in one total
// order, seq_cst): either the waiter sees the new count, or the raise
// sees that it waits.
void WaitedCount::raise(std::uint32_t value, bool wake_anyway) {
  value_.store(value, std::memory_order_seq_cst);
  const std::uint32_t wake_at = wake_at_.load(std::memory_order_seq_cst);
  if (wake_at != kNobody && (wake_anyway || value >= wake_at)) {
    wake_waiter(value_);
  }
}

std::uint32_t WaitedCount::wait_for(std::uint32_t least,
                                    std::uint32_t wake_at) {
  const auto started = std::chrono::steady_clock::now();
  do {
    for (int look = 0; look < kLooksBetweenClocks; ++look) {
      const std::uint32_t now = value_.load(std::memory_order_acquire);
      if (now >= least) return now;
      pause_briefly();
    }
  } while (std::chrono::steady_clock::now() - started < kLookingBeforeBlocking);
  wake_at_.store(wake_at, std::memory_order_seq_cst);
  std::uint32_t now;
  while ((now = value_.load(std::memory_order_seq_cst)) < least) {
    blocked_.fetch_add(1, std::memory_order_relaxed);
    wait_while_equal(value_, now);
  }
  wake_at_.store(kNobody, std::memory_order_relaxed);
  return now;
}

void UidBatchRing::hand_on_batch(std::uint32_t uids, bool hashed, bool last) {
  Slot& slot = slots_[handed_ % kBatches];
  slot.uids = uids;
  slot.hashed = hashed;
  slot.last = last;
  last_handed_on_ = last;
  hashed_ += hashed;
#if UIDLIST_SSE2
  // The blocks may have been stored past the caches, which orders them
  // after nothing: they come before the count that hands them on.
  _mm_sfence();
#endif
  handed_on_.raise(++handed_, last);
}

HashedBlock* UidBatchRing::hand_on(bool hashed) {
  hand_on_batch(kBatchSize, hashed, false);
  if (handed_ - given_back_.get() == kBatches) {
    static_cast<void>(given_back_.wait_for(
        handed_ - kBatches + 1, handed_ - kBatches + kFreeToWakeReading));
  }
  return slots_[handed_ % kBatches].blocks();
}

void UidBatchRing::hand_on_last(std::uint32_t uids, bool hashed) {
  hand_on_batch(uids, hashed, true);
}

void UidBatchRing::close() {
  if (!last_handed_on_) hand_on_last(0, false);
}

UidBatchRing::Batch UidBatchRing::take() {
  WaitedCount& ready = hashing_side_ ? passed_on_ : handed_on_;
  if (ready.get() == taken_) {
    static_cast<void>(
        ready.wait_for(taken_ + 1, taken_ + kBatchesToWakeFolding));
  }
  const Slot& slot = slots_[taken_ % kBatches];
  return {slot.blocks(), slot.uids, slot.hashed, slot.last};
}

UidBatchRing::ToHash UidBatchRing::take_to_hash() {
  if (handed_on_.get() == passed_) {
    static_cast<void>(
        handed_on_.wait_for(passed_ + 1, passed_ + kBatchesToWakeFolding));
  }
  Slot& slot = slots_[passed_ % kBatches];
  return {slot.blocks(), slot.uids, slot.last};
}

void UidBatchRing::pass_on() {
  Slot& slot = slots_[passed_ % kBatches];
  slot.hashed = true;
#if UIDLIST_SSE2
  // The hashes were stored past the caches: they come before the count.
  _mm_sfence();
#endif
  passed_on_.raise(++passed_, slot.last);
}

void UidBatchRing::give_back() { given_back_.raise(++taken_); }

// The hashing thread starts first, waiting for the first batch, and the
// ring has a hashing side only when it did: the worker's thread, started
// after, then takes each batch from the side that is there.
std::unique_ptr<SetHashWorker> SetHashWorker::start(Fold fold, Hash hash) {
  std::unique_ptr<SetHashWorker> worker(new (std::nothrow)
                                            SetHashWorker(fold, hash));
  if (!worker) return nullptr;
  if (hash != nullptr &&
      worker->hashing_.start(&SetHashWorker::run_hashing, worker.get())) {
    worker->ring_.with_hashing_side();
  }
  if (!worker->thread_.start(&SetHashWorker::run, worker.get())) {
    return nullptr;  // the destructor ends the hashing thread
  }
  return worker;
}

void SetHashWorker::run(void* worker) {
  auto& self = *static_cast<SetHashWorker*>(worker);
  self.folded_ = self.fold_(self.ring_);
}

void SetHashWorker::run_hashing(void* worker) {
  auto& self = *static_cast<SetHashWorker*>(worker);
  self.hash_(self.ring_);
}

SetHashWorker::~SetHashWorker() {
  if (!thread_.started() && !hashing_.started()) return;
  ring_.close();
  hashing_.join();
  thread_.join();
}

FoldedUids SetHashWorker::finish() {
  thread_.join();
  return folded_;
}

}  // namespace uidlist
