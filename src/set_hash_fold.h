// The fold of the set hash over a list's uids as a reader hands them on,
// in one of two forms, by the processors the run may use.
//
// With two or more, SetHashFold: the uids gather in batches; a full batch
// goes to the chain of the fold, which runs on a worker thread. The chain
// is the slowest part of a run, and with the reading and decoding on the
// main thread beside it, a run takes little longer than the chain alone.
// The worker steps a batch with Avx2Fold where the processor has AVX2;
// elsewhere it computes each uid's lane hash (uid_lane_hash) beside the
// chain's step, where it fills slots that the chain, a line of dependent
// multiplies, leaves free. A list of less than one batch, or a run that
// gets no thread, steps its batches on the calling thread; the set hash is
// the same.
//
// With one, the chain runs on the reading thread, a step for each uid
// read, so that the processor overlaps it with the decoding of the uids
// that follow: Avx2Fold where the processor has AVX2, InterleavedFold
// elsewhere.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/thread.h"
#include "set_hash.h"
#include "sse2.h"
#include "uidlist_types.h"

namespace uidlist {

// The fold on the thread that reads. Each add() hashes its uid and steps
// the chain over the uid added two before, whose hash is known by then:
// the chain's steps never wait for a hash (a line of dependent multiplies
// of its own as long as a step), and the decoding and hashing of the next
// uids fill the slots the chain leaves free. The chain is RunningHash, as
// on a worker without AVX2: on x86-64 its SSE2 form takes half the instructions
// of the one in general-purpose registers, and with the reading beside it on
// one processor the run was a tenth faster with it, although the chain alone is
// slower. The two uids waiting are fields, not an array, and the fold a value
// of the reading function's own, so that the compiler can keep it in registers
// or the function's frame instead of behind a pointer.
class InterleavedFold {
 public:
  [[gnu::always_inline]] void add(Uid128 uid) {
    if (waiting_ == 2) {
      running_.step(older_.uid, older_.hash);
    } else {
      ++waiting_;
    }
    older_ = newer_;
    newer_ = {uid, uid_lane_hash(uid)};
  }

  // The set hash of the uids added, in the order added; zero for none.
  // The fold is over afterwards: the same hash again, nothing more added.
  [[nodiscard]] SetHash finish() {
    if (waiting_ == 2) running_.step(older_.uid, older_.hash);
    if (waiting_ >= 1) running_.step(newer_.uid, newer_.hash);
    waiting_ = 0;
    return running_.value();
  }

 private:
  struct Pending {
    Uid128 uid;
    std::uint64_t hash = 0;
  };

  RunningHash running_;
  Pending older_;  // added before newer_
  Pending newer_;  // the last added
  int waiting_ = 0;
};

#if UIDLIST_AVX2
// The fold on the thread that reads, with AVX2 (processor_has_avx2): each
// add() hashes, in one register, the running value and the uid just
// added (lanes_avx2::lane_hashes), and steps the chain over the uid added
// before, whose hash the add() before made. A uid's hash thus costs no
// instructions of its own, and the chain's only work between two lines
// of multiply-adds is three operations within a half of the register: a
// tenth less time a step than the chain in general-purpose registers,
// and half the instructions of InterleavedFold, which on one processor
// bound the run. The functions that inline add() must be compiled for
// AVX2 themselves; like InterleavedFold, the fold is a value of the
// reading function's own.
class Avx2Fold {
 public:
  Avx2Fold() = default;
  // A fold that goes on from the running value `start`.
  explicit Avx2Fold(SetHash start) : running_(UidInRegister::of(start).words) {}

  [[gnu::target("avx2"), gnu::always_inline]] void add(UidInRegister added) {
    const Uid128 uid = added.uid();
    const __m128i text = added.words;
    // The running value in the low half, the uid in the high one: by a
    // blend within the halves, a cycle on the chain, where an insertion
    // of the running value would take more.
    const __m256i hashes = lanes_avx2::lane_hashes(
        _mm256_blend_epi32(_mm256_castsi128_si256(running_),
                           _mm256_broadcastsi128_si256(text), 0xF0));
    if (waiting_) {
      const bool running_first = is_before(value(), waiting_uid_);
      // The pair (running value's hash, waiting uid's) and the other way
      // round, then one of the two by a mask: the order is a coin toss
      // that no predictor learns.
      const __m128i running_hash = _mm256_castsi256_si128(hashes);
      const __m128i running_then_uid =
          _mm_blend_epi32(running_hash, waiting_hash_, 0b1100);
      const __m128i uid_then_running =
          _mm_blend_epi32(running_hash, waiting_hash_, 0b0011);
      running_ = _mm_blendv_epi8(
          uid_then_running, running_then_uid,
          _mm_set1_epi64x(-static_cast<long long>(running_first)));
    }
    waiting_ = true;
    waiting_uid_ = uid;
    waiting_hash_ = _mm256_extracti128_si256(hashes, 1);
  }

  // The set hash of the uids added, in the order added; zero for none.
  // The fold is over afterwards: the same hash again, nothing more added.
  [[nodiscard, gnu::target("avx2")]] SetHash finish() {
    // Steps over the waiting uid; the zero is not stepped over.
    if (waiting_) add(UidInRegister::of({}));
    waiting_ = false;
    return value();
  }

 private:
  [[nodiscard, gnu::always_inline]] SetHash value() const {
    return UidInRegister{running_}.uid();
  }

  // The running value's text, w0 then w1, as in RunningHashSse2.
  __m128i running_ = _mm_setzero_si128();
  // The uid added last, and its lane hash in both qwords, once one is.
  bool waiting_ = false;
  Uid128 waiting_uid_;
  __m128i waiting_hash_ = _mm_setzero_si128();
};
#endif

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
    Uid128& place = filling_->uids()[filled_];
    // Past the caches only for the worker: the main thread reads back what
    // it steps itself.
    if (handing_on_) {
      store_for_worker(uid, place);
    } else {
      place = uid;
    }
    if (++filled_ == kBatchSize) hand_on_batch(false);
  }

  // The set hash of the uids added, in the order added; zero for none.
  // The fold is over afterwards: the same hash again, nothing more added.
  [[nodiscard]] SetHash finish();

  // Whether the chain runs on a worker thread.
  [[nodiscard]] bool chain_on_worker() const { return worker_.started(); }

 private:
  static constexpr std::uint32_t kBatches = 16;
  static constexpr std::size_t kLine = 64;

  // Left uninitialised: a run reads only what it stored, and a fold that
  // zeroed a megabyte of batches would slow the start of every run.
  struct alignas(kLine) Batch {
    [[nodiscard]] Uid128* uids() {
      return reinterpret_cast<Uid128*>(uid_storage);
    }
    [[nodiscard]] const Uid128* uids() const {
      return reinterpret_cast<const Uid128*>(uid_storage);
    }
    alignas(16) unsigned char uid_storage[kBatchSize * sizeof(Uid128)];
    std::uint32_t size;
    bool last;  // the worker ends after this one
  };

  explicit SetHashFold(Chain chain) : filling_(&batches_[0]), chain_(chain) {}

  // Stores `uid` where the worker will read it. A batch goes from core to
  // core: on x86-64 the uids are stored past the caches, so that the main
  // thread never waits for the worker's core to give up lines it read from
  // the batch before (hand_on_batch then orders those stores before the
  // batch is handed on).
  [[gnu::always_inline]] static void store_for_worker(Uid128 uid,
                                                      Uid128& place) {
#if UIDLIST_SSE2
    _mm_stream_si128(reinterpret_cast<__m128i*>(&place),
                     _mm_set_epi64x(static_cast<long long>(uid.w1),
                                    static_cast<long long>(uid.w0)));
#else
    place = uid;
#endif
  }

  // Waits until `count` is no longer `seen`, and gives what it is then:
  // looks again and again for a while, then sleeps between looks.
  static std::uint32_t wait_for_change(const std::atomic<std::uint32_t>& count,
                                       std::uint32_t seen);
  // Sets `count` to `value`, for the other side's next look.
  static void announce(std::atomic<std::uint32_t>& count, std::uint32_t value);
  // The batch being filled is full, or the last: stepped here or handed to
  // the worker.
  void hand_on_batch(bool last);
  // Hands the batch being filled to the worker, then waits until the next
  // one is free to fill.
  void publish(bool last);
  // Ends the worker, if one runs, once it has stepped what it was given.
  void stop_worker();
  // The worker's loop: the chain over each batch handed on, in order.
  static void run_chain(void* fold);
  void run_chain();

  // Each thread's own fields, and each count the other side waits on, in
  // cache lines of their own: a line that both threads write passes from
  // core to core at every write.
  // The main thread's.
  alignas(kLine) Batch* filling_;
  std::uint32_t filled_ = 0;
  std::uint32_t published_count_ = 0;
  Chain chain_;
  bool tried_worker_ = false;
  bool handing_on_ = false;      // the worker has the chain
  bool last_handed_on_ = false;  // and has been given its last batch
  bool finished_ = false;
  // The running value between batches; the worker's while it runs.
  alignas(kLine) SetHash running_;
  // Batches handed to the worker and batches it has stepped, counted from
  // the start; each side waits on the other's count.
  alignas(kLine) std::atomic<std::uint32_t> published_{0};
  alignas(kLine) std::atomic<std::uint32_t> consumed_{0};
  // Set by the worker once it runs, to take the chain over.
  alignas(kLine) std::atomic<bool> worker_ready_{false};
  alignas(kLine) Batch batches_[kBatches];
  WorkerThread worker_;  // last: it stops before the rest goes
};

}  // namespace uidlist
