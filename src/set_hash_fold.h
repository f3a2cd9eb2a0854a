// The fold of the set hash over a list's uids as a reading hands them on:
// on the thread that reads (FoldAhead, PairFoldAvx2), or on a worker
// thread of its own that takes them in batches (SetHashWorker), hashed or
// not (UidBatchRing).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/thread.h"
#include "processor_kind.h"
#include "set_hash.h"
#include "uidlist_types.h"

namespace uidlist {

// What a reading saw of the uids besides their set hash, to tell a second
// reading of the same list from one of a list that changed in between:
// the sums of their words and the sums of those sums after each uid (which
// change when uids change places), each modulo 2^64, and where the last
// uid line ended. A change detector for a list rewritten by another
// program meanwhile, like the set hash itself no guard against a made
// collision. (Two readings that succeed with the same header read the
// same number of uids.)
struct UidDigest {
  Uid128 sum;
  Uid128 sums;
  std::uint64_t end_offset = 0;

  [[gnu::always_inline]] void add(Uid128 uid) {
    sum.w0 += uid.w0;
    sum.w1 += uid.w1;
    sums.w0 += sum.w0;
    sums.w1 += sum.w1;
  }
  friend bool operator==(const UidDigest&, const UidDigest&) = default;
};

// What a fold gives of the uids it was given.
struct FoldedUids {
  SetHash hash;
  UidDigest digest;
};

// A block of uids with their hashes.
struct HashedBlock {
  Uid128 uids[kHashBlock];
  UidHashes hashes;
};

inline namespace UIDLIST_KIND {

// UidDigest::add for each of the kHashBlock uids at `uids`, in order.
[[gnu::always_inline]] inline void add_to_digest(const Uid128* uids,
                                                 UidDigest& digest) {
#if UIDLIST_SSE2
  // Both words at once: w0 in the low qword, w1 in the high one.
  const auto load = [](const Uid128* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  };
  __m128i sum = load(&digest.sum);
  __m128i sums = load(&digest.sums);
  for (std::size_t i = 0; i < kHashBlock; ++i) {
    sum = _mm_add_epi64(sum, load(uids + i));
    sums = _mm_add_epi64(sums, sum);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&digest.sum), sum);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&digest.sums), sums);
#else
  for (std::size_t i = 0; i < kHashBlock; ++i) digest.add(uids[i]);
#endif
}

// Steps `chain` over the first `count` uids at `uids`, their hashes in
// `hashes`, and adds them to `digest`.
template <SetHashChain Chain>
[[gnu::always_inline]] inline void fold_block(Chain& chain, UidDigest& digest,
                                              const Uid128* uids,
                                              const UidHashes& hashes,
                                              std::size_t count) {
  if (count == kHashBlock) {
    add_to_digest(uids, digest);
#pragma GCC unroll 8
    for (std::size_t i = 0; i < kHashBlock; ++i) {
      chain.step({uids[i], hashes.hash[i], hashes.half[i]});
    }
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    chain.step({uids[i], hashes.hash[i], hashes.half[i]});
    digest.add(uids[i]);
  }
}

// Folds the first `count` uids from `uids` on into `chain` and `digest`,
// in order, hashing each block of kHashBlock before the chain steps over
// the block before it: the chain never waits for a hash. `stride` is the
// distance from a block's uids to the next block's.
template <SetHashChain Chain>
[[gnu::always_inline]] inline void hash_and_fold(Chain& chain,
                                                 UidDigest& digest,
                                                 const Uid128* uids,
                                                 std::size_t stride,
                                                 std::size_t count) {
  const std::size_t whole = count / kHashBlock;
  UidHashes hashes[2];
  if (whole != 0) hash_uids(uids, hashes[0]);
  for (std::size_t b = 0; b < whole; ++b) {
    const Uid128* const block = uids + b * stride;
    if (b + 1 < whole) hash_uids(block + stride, hashes[(b + 1) % 2]);
    fold_block(chain, digest, block, hashes[b % 2], kHashBlock);
  }
  // The uids after the last whole block, hashed in a copy: the memory may
  // end where they do.
  if (const std::size_t rest = count % kHashBlock; rest != 0) {
    Uid128 last[kHashBlock] = {};
    std::copy_n(uids + whole * stride, rest, last);
    hash_uids(last, hashes[0]);
    fold_block(chain, digest, last, hashes[0], rest);
  }
}

// The folds on the thread that reads are values of the reading function's
// own, inlined in its loop; each is made with its Memory, another value of
// that function's own but apart from the fold, so that the fold's fields
// can stay in registers while its arrays are in memory.
//
// The fold of uids added one by one on the thread that reads them. Each
// block of kHashBlock uids, once whole, is hashed, and then the chain
// steps over the block before, whose hashes have long been known: the
// chain never waits for a hash, and the hashing and the reading of the
// next block fill the processor while the chain's dependent multiplies
// are under way. (The hashing comes first, so that a step whose short or
// long form was mispredicted does not take it back.)
template <SetHashChain Chain>
class FoldAhead {
 public:
  // Two blocks of uids in turn, the one being filled and the one before,
  // with their hashes.
  struct Memory {
    Uid128 uids[2][kHashBlock] = {};
    UidHashes hashes[2];
  };

  // Decoded a line ahead, as for PairFoldAvx2: the reading loop decodes the
  // next line before it hands this uid on.
  static constexpr bool kDecodeAhead = true;

  explicit FoldAhead(Memory& blocks) : blocks_(blocks) {}

  [[gnu::always_inline]] void add(Uid128 uid) {
    blocks_.uids[filling_][at_] = uid;
    if (++at_ == kHashBlock) {
      hash_uids(blocks_.uids[filling_], blocks_.hashes[filling_]);
      filling_ ^= 1;
      if (stepping_) step_over(filling_, kHashBlock);
      at_ = 0;
      stepping_ = true;
    }
  }

  // The set hash and the digest of the uids added, in the order added.
  // The fold is over afterwards: nothing more is added.
  [[nodiscard, gnu::always_inline]] FoldedUids finish() {
    if (stepping_) step_over(filling_ ^ 1, kHashBlock);
    hash_uids(blocks_.uids[filling_], blocks_.hashes[filling_]);
    step_over(filling_, at_);
    return {chain_.value(), digest_};
  }

 private:
  // Steps the chain over the first `count` uids of block `which`.
  [[gnu::always_inline]] void step_over(unsigned which, std::size_t count) {
    fold_block(chain_, digest_, blocks_.uids[which], blocks_.hashes[which],
               count);
  }

  Chain chain_;
  UidDigest digest_;
  Memory& blocks_;
  std::size_t at_ = 0;     // uids in the block being filled
  unsigned filling_ = 0;   // which of the two
  bool stepping_ = false;  // whether the other holds a block to step over
};

#if UIDLIST_AVX2
// The fold on the thread that reads, with AVX2: each add() hashes, in one
// register, the running value and the uid just added
// (pair_avx2::lane_hashes), and steps the chain over the uid added
// before, whose hash the add() before made. The uid's hash costs no
// instructions of its own. The running value is kept as the two hashes
// where the multiplies left them and the order they come in, which picks
// the shuffles of the next hash, so that between two lines of
// multiply-adds the chain does only one blend. When the uid's hash comes
// first, the first four steps of the next hash read only it: they take
// its bytes from before the blend, off the chain, and the chain is left
// the last four, the short step. Which order comes is known a step ahead,
// and taken by a branch, as ShortStepChain takes it. With the reading
// beside it on one processor, that leaves the processor more room than a
// short step with the uids hashed apart.
class PairFoldAvx2 {
 public:
  struct Memory {};
  // Each add() hashes its uid in the register of the running value's step,
  // which cannot start before the uid is decoded: the reading loop decodes
  // the next line before it hands this uid on.
  static constexpr bool kDecodeAhead = true;

  explicit PairFoldAvx2(Memory&) {}

  [[gnu::always_inline]] void add(Uid128 uid) {
    const __m128i text = _mm_set_epi64x(static_cast<long long>(uid.w1),
                                        static_cast<long long>(uid.w0));
    sum_ = _mm_add_epi64(sum_, text);
    sums_ = _mm_add_epi64(sums_, sum_);
    const __m256i uids = uids_with(text);
    const __m256i hashed =
        running_first_ ? step<true>(uids) : step<false>(uids);
    // The uid before's hash, to dwords 1 and 3 of the low half, and as a
    // word.
    const __m128i waiting_hash = _mm256_extracti128_si256(hashed_, 1);
    waiting_hash_ = _mm_slli_epi64(waiting_hash, 32);
    waiting_hash_word_ = word_of(waiting_hash);
    hashed_ = hashed;
    if (!waiting_) {
      // Nothing to step over yet: the running value stays zero.
      hashed_ = _mm256_blend_epi32(hashed_, _mm256_setzero_si256(), 0x0F);
      waiting_ = true;
    }
    waiting_uid_ = uid;
  }

  // The set hash and the digest of the uids added, in the order added.
  // The fold is over afterwards: nothing more is added.
  [[nodiscard, gnu::always_inline]] FoldedUids finish() {
    FoldedUids folded;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&folded.digest.sum), sum_);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&folded.digest.sums), sums_);
    // Steps over the waiting uid; the zero added is not stepped over.
    if (waiting_) add({});
    folded.hash = running_first_ ? SetHash{running_hash(), waiting_hash_word_}
                                 : SetHash{waiting_hash_word_, running_hash()};
    return folded;
  }

 private:
  // The hash of the running value, the running value's hash first in it
  // when `kRunningFirst`, and of the uid in the high half of `uids`; and
  // the running value's order against the uid before, for the next step.
  // That order is decided by the first words where they differ, as
  // is_before decides it: with the uid's hash first, by a word known a
  // step ahead, so that the branch of the next step is decided early; the
  // running value's hash is waited for only when the two first words are
  // equal.
  template <bool kRunningFirst>
  [[nodiscard, gnu::always_inline]] __m256i step(__m256i uids) {
    const __m256i texts = texts_of(uids);
    const __m256i hashed = pair_avx2::lane_hashes<kRunningFirst>(
        kRunningFirst ? texts : uids, texts);
    if constexpr (kRunningFirst) {
      running_first_ =
          is_before({running_hash(), waiting_hash_word_}, waiting_uid_);
    } else if (__builtin_expect(waiting_hash_word_ != waiting_uid_.w0, 1)) {
      running_first_ = waiting_hash_word_ < waiting_uid_.w0;
    } else {
      running_first_ = running_hash() < waiting_uid_.w1;
    }
    return hashed;
  }

  // The running value's hash, of the last hash's low half, as a word.
  [[nodiscard, gnu::always_inline]] std::uint64_t running_hash() const {
    return word_of(_mm256_castsi256_si128(hashed_));
  }

  // The hash of the uid before the last in the low half, `text` in the
  // high.
  [[nodiscard, gnu::always_inline]] __m256i uids_with(__m128i text) const {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(waiting_hash_), text,
                                   1);
  }
  // The texts of the next hash: the running value in the low half, as
  // the last hash and the uid's before left it, and the uid's text from
  // `uids` in the high.
  [[nodiscard, gnu::always_inline]] __m256i texts_of(__m256i uids) const {
    return _mm256_blend_epi32(hashed_, uids, 0xFA);
  }

  // The hash whose even lane is in dword 0 of `lanes` and odd lane in
  // dword 2, as lane_hash gives it.
  [[nodiscard, gnu::always_inline]] static std::uint64_t word_of(
      __m128i lanes) {
    return static_cast<std::uint64_t>(
        _mm_cvtsi128_si64(_mm_shuffle_epi32(lanes, _MM_SHUFFLE(3, 1, 2, 0))));
  }

  // The last hash, of the running value before and of the uid added last,
  // each even lane in dword 0 of its half and odd lane in dword 2; the
  // running value's half zero until the first uid is stepped over.
  __m256i hashed_ = _mm256_setzero_si256();
  // The hash of the uid before the last in dwords 1 and 3 and as a word,
  // and whether the running value's hash comes before it in the running
  // value.
  __m128i waiting_hash_ = _mm_setzero_si128();
  std::uint64_t waiting_hash_word_ = 0;
  bool running_first_ = false;
  // The uid added last, once one is.
  bool waiting_ = false;
  Uid128 waiting_uid_;
  // The digest's sums, w0's in the low qword, w1's in the high one.
  __m128i sum_ = _mm_setzero_si128();
  __m128i sums_ = _mm_setzero_si128();
};
#endif

}  // namespace UIDLIST_KIND

// A count that one thread raises and another waits on. A waiting thread
// looks again and again for a short while, then blocks in the system's
// wait until the count reaches the value it asked to be woken at, and uses
// no processor time meanwhile.
class WaitedCount {
 public:
  [[nodiscard]] std::uint32_t get() const {
    return value_.load(std::memory_order_acquire);
  }

  // Sets the count to `value`, at least the one before, and wakes the
  // waiting thread when that is what it waits for, or with `wake_anyway`
  // whatever it waits for.
  void raise(std::uint32_t value, bool wake_anyway = false);

  // The count once it is at least `least`. A thread that blocks asks to be
  // woken only when it is `wake_at` (at least `least`), or by a raise with
  // wake_anyway.
  [[nodiscard]] std::uint32_t wait_for(std::uint32_t least,
                                       std::uint32_t wake_at);

  // How many times a waiting thread went into the system's wait.
  [[nodiscard]] std::uint32_t blocked_waits() const {
    return blocked_.load(std::memory_order_relaxed);
  }

 private:
  static constexpr std::uint32_t kNobody = 0xFFFFFFFF;

  std::atomic<std::uint32_t> value_{0};
  std::atomic<std::uint32_t> wake_at_{kNobody};
  std::atomic<std::uint32_t> blocked_{0};
};

// Batches of uids, hashed or not, handed from the thread that reads to the
// thread that folds, kBatches of kBlocksPerBatch blocks in turn: one thread
// fills a batch and hands it on, the other takes it and gives it back. A
// ring with a hashing side has a third thread between the two, which takes
// each batch handed on, never hashed, hashes it and passes it on to the
// side that folds.
class UidBatchRing {
 public:
  static constexpr std::uint32_t kBlocksPerBatch = 512;
  static constexpr std::uint32_t kBatchSize = kBlocksPerBatch * kHashBlock;
  static constexpr std::uint32_t kBatches = 16;

  UidBatchRing() = default;
  UidBatchRing(const UidBatchRing&) = delete;
  UidBatchRing& operator=(const UidBatchRing&) = delete;

  // The side that fills. The first batch to fill, kBlocksPerBatch blocks.
  [[nodiscard]] HashedBlock* first_to_fill() { return slots_[0].blocks(); }
  // Hands on the batch being filled, which is full, its blocks `hashed` or
  // only their uids filled in, and gives the next to fill once it is free:
  // waits while every batch is handed on and not given back.
  [[nodiscard]] HashedBlock* hand_on(bool hashed);
  // Hands on the batch being filled, the first `uids` uids of its blocks,
  // as the last.
  void hand_on_last(std::uint32_t uids, bool hashed);
  // Whether the side that fills should hash the uids of the next batch
  // itself: when the side that folds is more than half the batches behind,
  // hashing is what slows it; when it keeps up, it has time to hash them.
  // Never with a hashing side, which hashes every batch.
  [[nodiscard]] bool fill_hashed() const {
    return !hashing_side_ && handed_ - given_back_.get() > kBatches / 2;
  }
  // Hands on an empty last batch, unless the last one was handed on.
  void close();

  // The side that folds.
  struct Batch {
    const HashedBlock* blocks;
    std::uint32_t uids;
    bool hashed;
    bool last;
  };
  // The next batch handed on (passed on, with a hashing side), once there
  // is one.
  [[nodiscard]] Batch take();
  // Gives back the batch take() gave.
  void give_back();

  // The hashing side. Says that the ring has one: before the side that
  // folds starts, and by the side that fills.
  void with_hashing_side() { hashing_side_ = true; }
  [[nodiscard]] bool has_hashing_side() const { return hashing_side_; }
  struct ToHash {
    HashedBlock* blocks;
    std::uint32_t uids;
    bool last;
  };
  // The next batch handed on, once there is one.
  [[nodiscard]] ToHash take_to_hash();
  // Passes on the batch take_to_hash() gave, hashed, to the side that
  // folds.
  void pass_on();

  // How many batches were handed on hashed, by the side that fills.
  [[nodiscard]] std::uint32_t hashed_handed_on() const { return hashed_; }

  // The counts each side waits on, of the batches handed on, of those
  // passed on by the hashing side, and of those given back.
  [[nodiscard]] const WaitedCount& handed_on() const { return handed_on_; }
  [[nodiscard]] const WaitedCount& passed_on() const { return passed_on_; }
  [[nodiscard]] const WaitedCount& given_back() const { return given_back_; }

 private:
  static constexpr std::size_t kLine = 64;

  // Left uninitialised: a fold reads only what was stored.
  struct alignas(kLine) Slot {
    // The blocks, as bytes: HashedBlock's members would be zeroed
    // otherwise, megabytes at the start of every run.
    alignas(kLine) unsigned char storage[kBlocksPerBatch * sizeof(HashedBlock)];
    std::uint32_t uids;
    bool hashed;
    bool last;
    [[nodiscard]] HashedBlock* blocks() {
      return reinterpret_cast<HashedBlock*>(storage);
    }
    [[nodiscard]] const HashedBlock* blocks() const {
      return reinterpret_cast<const HashedBlock*>(storage);
    }
  };

  void hand_on_batch(std::uint32_t uids, bool hashed, bool last);

  // Each side's own fields, and each count the other side waits on, in
  // cache lines of their own: a line that both threads write passes from
  // core to core at every write.
  bool hashing_side_ = false;                // never read by the hashing side
  alignas(kLine) std::uint32_t handed_ = 0;  // handed on so far
  std::uint32_t hashed_ = 0;                 // of them hashed
  bool last_handed_on_ = false;
  alignas(kLine) std::uint32_t passed_ = 0;  // passed on so far
  alignas(kLine) std::uint32_t taken_ = 0;   // given back so far
  alignas(kLine) WaitedCount handed_on_;
  alignas(kLine) WaitedCount passed_on_;
  alignas(kLine) WaitedCount given_back_;
  alignas(kLine) Slot slots_[kBatches];
};

// The fold on a worker thread: the thread takes each batch handed on to
// ring() and steps the chain over it with the fold it was started with;
// where the worker is started with a hashing thread too, that thread is
// the ring's hashing side.
class SetHashWorker {
 public:
  // Folds every batch of the ring, to the last.
  using Fold = FoldedUids (*)(UidBatchRing& ring);
  // The hashing side's work: passes on every batch of the ring, to the
  // last, hashed.
  using Hash = void (*)(UidBatchRing& ring);

  // A worker folding with `fold`, and with a hashing thread running
  // `hash` unless it is null or the system gives no thread for it;
  // nothing when the memory or the worker's thread cannot be had.
  [[nodiscard]] static std::unique_ptr<SetHashWorker> start(
      Fold fold, Hash hash = nullptr);

  SetHashWorker(const SetHashWorker&) = delete;
  SetHashWorker& operator=(const SetHashWorker&) = delete;
  // Hands on an empty last batch, unless the last one was handed on, and
  // waits for the threads to end.
  ~SetHashWorker();

  [[nodiscard]] UidBatchRing& ring() { return ring_; }
  // Whether a hashing thread was started between the reading thread and
  // this one.
  [[nodiscard]] bool hashing_thread() const { return ring_.has_hashing_side(); }

  // After the last batch was handed on: what the fold gives of every uid
  // handed on, once the thread has folded them.
  [[nodiscard]] FoldedUids finish();

 private:
  SetHashWorker(Fold fold, Hash hash) : fold_(fold), hash_(hash) {}
  static void run(void* worker);
  static void run_hashing(void* worker);

  Fold fold_;
  Hash hash_;
  FoldedUids folded_;
  UidBatchRing ring_;
  WorkerThread hashing_;  // last, the two threads: they end before the
  WorkerThread thread_;   // rest goes
};

}  // namespace uidlist
