#include "set_hash_fold.h"

#include <chrono>
#include <new>
#include <thread>

#include "sse2.h"

namespace uidlist {
namespace {

// Waits of either side mostly last less than a batch's worth of work. Each
// side looks again for a while before it sleeps, since a sleep can take
// longer than that; between looks it lets the system run other threads,
// which matters when it has put both on one processor. A side that sleeps
// wakes to look again on its own: no wake-up from the other side can be
// lost that way (the 2-core run of the Windows build under Wine once hung
// in the system's wait on the count until the test's time ran out).
constexpr int kLooksBetweenYields = 64;
constexpr int kYieldsBeforeSleep = 1000;
constexpr auto kSleepBetweenLooks = std::chrono::microseconds(200);

// How far ahead of its steps the worker asks for the uids of its batch.
constexpr std::uint32_t kPrefetchAhead = 32;

void pause_briefly() {
#if UIDLIST_SSE2
  _mm_pause();
#endif
}

#if UIDLIST_AVX2
// A batch through Avx2Fold, where the processor has AVX2: a step then
// takes about a tenth less time than RunningHash's with the uid's hash
// beside it. The uids were stored past the caches: each is asked for well
// before its step, which would stall on it otherwise.
[[gnu::target("avx2")]] SetHash avx2_step_through(SetHash running,
                                                  const Uid128* uids,
                                                  std::uint32_t size) {
  Avx2Fold fold(running);
  for (std::uint32_t i = 0; i < size; ++i) {
    if (i + kPrefetchAhead < size)
      __builtin_prefetch(&uids[i + kPrefetchAhead]);
    fold.add(UidInRegister::of(uids[i]));
  }
  return fold.finish();
}
#endif

// The chain over a batch, from and back to `running`; the running value is
// in registers within the batch.
void step_through(SetHash& running, const Uid128* uids, std::uint32_t size) {
#if UIDLIST_AVX2
  static const bool avx2 = processor_has_avx2();
  if (avx2) {
    running = avx2_step_through(running, uids, size);
    return;
  }
#endif
  RunningHash chain(running);
  for (std::uint32_t i = 0; i < size; ++i) {
    if (i + kPrefetchAhead < size)
      __builtin_prefetch(&uids[i + kPrefetchAhead]);
    chain.step(uids[i], uid_lane_hash(uids[i]));
  }
  running = chain.value();
}

}  // namespace

std::uint32_t SetHashFold::wait_for_change(
    const std::atomic<std::uint32_t>& count, std::uint32_t seen) {
  for (int yields = 0; yields < kYieldsBeforeSleep; ++yields) {
    for (int look = 0; look < kLooksBetweenYields; ++look) {
      const std::uint32_t now = count.load(std::memory_order_acquire);
      if (now != seen) return now;
      pause_briefly();
    }
    std::this_thread::yield();
  }
  for (;;) {
    std::this_thread::sleep_for(kSleepBetweenLooks);
    const std::uint32_t now = count.load(std::memory_order_acquire);
    if (now != seen) return now;
  }
}

void SetHashFold::announce(std::atomic<std::uint32_t>& count,
                           std::uint32_t value) {
  count.store(value, std::memory_order_release);
}

std::unique_ptr<SetHashFold> SetHashFold::create(Chain chain) {
  return std::unique_ptr<SetHashFold>(new (std::nothrow) SetHashFold(chain));
}

SetHashFold::~SetHashFold() { stop_worker(); }

void SetHashFold::stop_worker() {
  if (!worker_.started()) return;
  // A worker that has not had its last batch (a reading that stopped early,
  // or one the worker never took over) ends on an empty one.
  if (!last_handed_on_) {
    filled_ = 0;
    publish(true);
  }
  worker_.join();
}

void SetHashFold::hand_on_batch(bool last) {
#if UIDLIST_SSE2
  _mm_sfence();
#endif
  if (!tried_worker_ && !last && chain_ == Chain::OnWorkerThread) {
    tried_worker_ = true;
    static_cast<void>(worker_.start(&SetHashFold::run_chain, this));
  }
  // The worker takes the chain over once it runs: a new thread can take
  // milliseconds to be given a processor, and meanwhile the main thread
  // steps the batches itself.
  if (!handing_on_ && worker_.started() &&
      worker_ready_.load(std::memory_order_acquire)) {
    handing_on_ = true;
  }
  if (handing_on_) {
    publish(last);
  } else {
    step_through(running_, filling_->uids(), filled_);
  }
  filled_ = 0;
}

void SetHashFold::publish(bool last) {
  filling_->size = filled_;
  filling_->last = last;
  last_handed_on_ = last;
  announce(published_, ++published_count_);
  if (last) return;
  // The next batch to fill is free once the worker is fewer than kBatches
  // behind.
  std::uint32_t consumed = consumed_.load(std::memory_order_acquire);
  while (published_count_ - consumed == kBatches) {
    consumed = wait_for_change(consumed_, consumed);
  }
  filling_ = &batches_[published_count_ % kBatches];
}

void SetHashFold::run_chain(void* fold) {
  static_cast<SetHashFold*>(fold)->run_chain();
}

void SetHashFold::run_chain() {
  worker_ready_.store(true, std::memory_order_release);
  std::uint32_t consumed = 0;
  std::uint32_t published = wait_for_change(published_, consumed);
  // Where the main thread left the chain, known once the first batch is
  // handed on.
  SetHash running = running_;
  for (;; published = wait_for_change(published_, consumed)) {
    while (consumed != published) {
      const Batch& batch = batches_[consumed % kBatches];
      step_through(running, batch.uids(), batch.size);
      const bool last = batch.last;  // read before the batch is given back
      announce(consumed_, ++consumed);
      if (last) {
        running_ = running;
        return;
      }
    }
  }
}

SetHash SetHashFold::finish() {
  if (!finished_) {
    hand_on_batch(true);
    stop_worker();
    finished_ = true;
  }
  return running_;
}

}  // namespace uidlist
