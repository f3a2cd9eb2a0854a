#include "set_hash_fold.h"

#include <new>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace uidlist {
namespace {

// Waits of either side last about a batch's worth of work at most; each
// looks again for a while before it sleeps, since waking a thread from
// sleep costs about as long as that.
constexpr int kLooksBeforeSleep = 100000;

// How far ahead of its steps the worker asks for the steps of its batch.
constexpr std::uint32_t kPrefetchAhead = 32;

void pause_briefly() {
#if defined(__SSE2__) && defined(__x86_64__)
  _mm_pause();
#endif
}

// Waits until `count` is no longer `seen`; gives what it is now.
std::uint32_t wait_for_change(const std::atomic<std::uint32_t>& count,
                              std::uint32_t seen) {
  for (int look = 0; look < kLooksBeforeSleep; ++look) {
    const std::uint32_t now = count.load(std::memory_order_acquire);
    if (now != seen) return now;
    pause_briefly();
  }
  for (;;) {
    count.wait(seen, std::memory_order_acquire);
    const std::uint32_t now = count.load(std::memory_order_acquire);
    if (now != seen) return now;
  }
}

// Copies a group's uids and hashes into the steps of a batch. A batch goes
// from core to core: on x86-64 the steps are stored past the caches, so
// that the main thread never waits for the worker's core to give up lines
// it read from the batch before; then ready_to_hand_on() must be called
// before the batch is handed on.
void store_steps(const Uid128* uids, const std::uint64_t* hashes,
                 std::uint32_t count, SetHashFold::Step* out) {
#if defined(__SSE2__) && defined(__x86_64__)
  static_assert(sizeof(SetHashFold::Step) == 24);
  // Two steps are three 16-byte stores.
  auto* to = reinterpret_cast<__m128i*>(out);
  std::uint32_t i = 0;
  for (; i + 2 <= count; i += 2) {
    const auto word = [](std::uint64_t w) { return static_cast<long long>(w); };
    _mm_stream_si128(to++, _mm_set_epi64x(word(uids[i].w1), word(uids[i].w0)));
    _mm_stream_si128(to++,
                     _mm_set_epi64x(word(uids[i + 1].w0), word(hashes[i])));
    _mm_stream_si128(to++,
                     _mm_set_epi64x(word(hashes[i + 1]), word(uids[i + 1].w1)));
  }
  for (; i < count; ++i) out[i] = {uids[i], hashes[i]};
#else
  for (std::uint32_t i = 0; i < count; ++i) out[i] = {uids[i], hashes[i]};
#endif
}

// Orders the stores past the caches before the release that hands the
// batch on.
void ready_to_hand_on() {
#if defined(__SSE2__) && defined(__x86_64__)
  _mm_sfence();
#endif
}

[[gnu::always_inline]] inline void step_through(RunningHash& running,
                                                const SetHashFold::Step* steps,
                                                std::uint32_t size) {
  for (std::uint32_t i = 0; i < size; ++i) {
    if (i + kPrefetchAhead < size) {
      __builtin_prefetch(&steps[i + kPrefetchAhead]);
    }
    running.step(steps[i].uid, steps[i].uid_hash);
  }
}

}  // namespace

std::unique_ptr<SetHashFold> SetHashFold::create(Chain chain) {
  return std::unique_ptr<SetHashFold>(new (std::nothrow) SetHashFold(chain));
}

SetHashFold::~SetHashFold() {
  // A reading that stopped early: the worker ends on an empty last batch.
  if (worker_.started() && !finished_) {
    filled_ = 0;
    publish(true);
  }
  worker_.join();
}

void SetHashFold::store_group() {
  lane_hashes({group_, grouped_}, group_hashes_);
  store_steps(group_, group_hashes_, grouped_, filling_->steps + filled_);
  filled_ += grouped_;
  grouped_ = 0;
}

void SetHashFold::move_group() {
  store_group();
  if (filled_ == kBatchSize) hand_on_batch(false);
}

void SetHashFold::hand_on_batch(bool last) {
  ready_to_hand_on();
  if (!tried_worker_ && !last && chain_ == Chain::OnWorkerThread) {
    tried_worker_ = true;
    static_cast<void>(worker_.start(&SetHashFold::run_chain, this));
  }
  if (worker_.started()) {
    publish(last);
  } else {
    step_through(running_, filling_->steps, filled_);
  }
  filled_ = 0;
}

void SetHashFold::publish(bool last) {
  filling_->size = filled_;
  filling_->last = last;
  published_.store(++published_count_, std::memory_order_release);
  published_.notify_one();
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
  // A local, so that the running value stays in registers.
  RunningHash running = running_;
  std::uint32_t consumed = 0;
  for (;;) {
    const std::uint32_t published = wait_for_change(published_, consumed);
    while (consumed != published) {
      const Batch& batch = batches_[consumed % kBatches];
      step_through(running, batch.steps, batch.size);
      const bool last = batch.last;  // read before the batch is given back
      consumed_.store(++consumed, std::memory_order_release);
      consumed_.notify_one();
      if (last) {
        running_ = running;
        return;
      }
    }
  }
}

SetHash SetHashFold::finish() {
  if (!finished_) {
    store_group();
    hand_on_batch(true);
    worker_.join();
    finished_ = true;
  }
  return running_.value();
}

}  // namespace uidlist
