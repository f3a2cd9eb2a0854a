// Pass 1's kernel: the reading loop over a list's uid lines with the fold
// of the set hash in it. One body, below, compiled once for each kind of
// processor the build targets (list_passes_kernel.cc); a run picks the
// kernel of its processor once (first_pass_kernel).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "line_stream.h"
#include "list_reader.h"
#include "processor_kind.h"
#include "set_hash.h"
#include "set_hash_fold.h"
#include "uid_hex.h"
#include "uid_sequence.h"
#include "uidlist_types.h"

namespace uidlist {

// What pass 1 made of the uid lines after the header: how the reading
// ended (the reader's fault, or Kind(OutOfMemory) for a uid that could not
// be kept), and what the fold gave of the uids read.
struct UidLinesRead {
  std::expected<void, ReadFault> outcome;
  FoldedUids folded;
};

// One kind's kernel.
struct FirstPassKernel {
  // The kind of processor it is compiled for.
  std::string_view kind;
  // Reads the `count` uid lines that follow the header from `lines`, and
  // folds the set hash over them on the calling thread. Each uid read is
  // kept in `keep`, unless it is null.
  UidLinesRead (*read_and_fold)(LineStream& lines, std::uint32_t count,
                                UidSequence* keep);
  // The same, but the uids are handed on to `ring`, for a thread that folds
  // them with fold_batches; the last batch is handed on at the end of the
  // reading, however it ended.
  std::expected<void, ReadFault> (*read_and_hand_on)(LineStream& lines,
                                                     std::uint32_t count,
                                                     UidSequence* keep,
                                                     UidBatchRing& ring);
  // Folds every batch handed on to `ring`, to the last.
  FoldedUids (*fold_batches)(UidBatchRing& ring);
  // The work of a hashing thread between the reading thread and the
  // worker: hashes every batch handed on to `ring`, and passes it on, for
  // fold_batches.
  void (*hash_batches)(UidBatchRing& ring);
  // The set hash of uids held in memory.
  SetHash (*fold)(std::span<const Uid128> uids);
  // This kind's decode_plain_digits.
  std::optional<Uid128> (*decode_plain_digits)(const char* text);
};

// The kernel for the processor the run is on, chosen at the first call.
[[nodiscard]] const FirstPassKernel& first_pass_kernel();

// Every kernel of this build that this processor runs, the one
// first_pass_kernel() chooses first.
[[nodiscard]] std::span<const FirstPassKernel* const>
runnable_first_pass_kernels();

// Each kind's kernel, where the build has that kind.
extern const FirstPassKernel kFirstPassKernelAvx2;
extern const FirstPassKernel kFirstPassKernelX86_64;
extern const FirstPassKernel kFirstPassKernelPortable;

// The body.
inline namespace UIDLIST_KIND {

// Pass 1's work on each uid as the reading loop hands it on: the fold,
// and the uid kept, when `kKeep`, for a pass 2 that cannot read the list
// again. A value of the reading function's own.
template <typename Fold, bool kKeep>
class UidTaker {
 public:
  static constexpr bool kDecodeAhead = kDecodesAhead<Fold>;

  UidTaker(Fold& fold, UidSequence* keep) : fold_(fold), keep_(keep) {}

  [[gnu::always_inline]] Status operator()(Uid128 uid) {
    fold_.add(uid);
    if (kKeep && !keep_->push_back(uid)) {
      return std::unexpected(RunError::from_kind(RunErrorKind::OutOfMemory));
    }
    return {};
  }

 private:
  Fold& fold_;
  UidSequence* keep_;
};

// The uid lines read, each uid handed to `fold` and kept in `keep` unless
// it is null.
template <typename Fold>
[[gnu::always_inline]] inline std::expected<void, ReadFault> read_into(
    LineStream& lines, std::uint32_t count, UidSequence* keep, Fold& fold) {
  if (keep != nullptr) {
    UidTaker<Fold, true> taker(fold, keep);
    return read_uid_lines(lines, count, taker);
  }
  UidTaker<Fold, false> taker(fold, nullptr);
  return read_uid_lines(lines, count, taker);
}

// Stores `uid` at `to`, past the caches where the processor can: a batch
// goes from core to core, and the reading thread would otherwise wait for
// the folding thread's core to give up the lines it read from the batch
// before.
[[gnu::always_inline]] inline void store_for_worker(Uid128 uid, Uid128& to) {
#if UIDLIST_SSE2
  _mm_stream_si128(reinterpret_cast<__m128i*>(&to),
                   _mm_set_epi64x(static_cast<long long>(uid.w1),
                                  static_cast<long long>(uid.w0)));
#else
  to = uid;
#endif
}

// Where a batch's uids are hashed: by the reading thread or by the one
// that takes them, whichever has time, and never by the reading thread
// where a hashing thread takes them (UidBatchRing::fill_hashed).
struct HashWhereThereIsTime {
  [[nodiscard]] static bool by_reading_thread(const UidBatchRing& ring) {
    return ring.fill_hashed();
  }
};

// The uids of a reading into the batches of a ring, a block at a time,
// each batch hashed here or not as `Hashing` says.
template <typename Hashing = HashWhereThereIsTime>
class HandOn {
 public:
  // `filled` is where the uids of the block being filled are kept for
  // their hashing, memory of the caller's own.
  HandOn(UidBatchRing& ring, Uid128 (&filled)[kHashBlock])
      : ring_(ring),
        filled_(filled),
        at_(ring.first_to_fill()),
        end_(at_ + UidBatchRing::kBlocksPerBatch),
        hashing_(Hashing::by_reading_thread(ring)) {}

  [[gnu::always_inline]] void add(Uid128 uid) {
    store_for_worker(uid, at_->uids[in_block_]);
    filled_[in_block_] = uid;
    if (++in_block_ == kHashBlock) {
      if (hashing_) hash_uids<true>(filled_, at_->hashes);
      in_block_ = 0;
      if (++at_ == end_) {
        at_ = ring_.hand_on(hashing_);
        end_ = at_ + UidBatchRing::kBlocksPerBatch;
        hashing_ = Hashing::by_reading_thread(ring_);
      }
    }
  }
  // Hands on the batch being filled as the last.
  void finish() {
    const auto blocks = static_cast<std::uint32_t>(
        at_ - (end_ - UidBatchRing::kBlocksPerBatch));
    if (in_block_ != 0 && hashing_) hash_uids<true>(filled_, at_->hashes);
    ring_.hand_on_last(blocks * kHashBlock + in_block_, hashing_);
  }

 private:
  UidBatchRing& ring_;
  Uid128 (&filled_)[kHashBlock];
  HashedBlock* at_;
  HashedBlock* end_;
  std::uint32_t in_block_ = 0;  // uids in the block being filled
  bool hashing_;                // the batch being filled
};

// Pass 1's uid lines with the fold `Fold` on the reading thread.
template <typename Fold>
UidLinesRead read_and_fold(LineStream& lines, std::uint32_t count,
                           UidSequence* keep) {
  typename Fold::Memory memory;
  Fold fold(memory);
  auto outcome = read_into(lines, count, keep, fold);
  return {std::move(outcome), fold.finish()};
}

// Pass 1's uid lines handed on to `ring`, for a worker.
template <typename Hashing = HashWhereThereIsTime>
std::expected<void, ReadFault> read_and_hand_on(LineStream& lines,
                                                std::uint32_t count,
                                                UidSequence* keep,
                                                UidBatchRing& ring) {
  Uid128 filled[kHashBlock] = {};
  HandOn<Hashing> fold(ring, filled);
  auto outcome = read_into(lines, count, keep, fold);
  fold.finish();
  return outcome;
}

// Asks for the first `size` bytes at `at`, which another core stored past
// the caches: memory not asked for well before its turn would be waited
// for.
[[gnu::always_inline]] inline void ask_for_bytes(const void* at,
                                                 std::size_t size) {
  constexpr std::size_t kLine = 64;
  const auto* const bytes = static_cast<const char*>(at);
  for (std::size_t line = 0; line < size; line += kLine) {
    __builtin_prefetch(bytes + line);
  }
}
// A block, and the uids of a block.
[[gnu::always_inline]] inline void ask_for(const HashedBlock& block) {
  ask_for_bytes(&block, sizeof block);
}
[[gnu::always_inline]] inline void ask_for_uids(const HashedBlock& block) {
  ask_for_bytes(block.uids, sizeof block.uids);
}

// How many blocks ahead of its steps the worker asks for a hashed batch's
// blocks.
inline constexpr std::uint32_t kAskAheadBlocks = 4;

// The worker's fold: the chain `Chain` over each batch handed on to
// `ring`, hashing the batches that come unhashed itself.
template <SetHashChain Chain>
FoldedUids fold_batches(UidBatchRing& ring) {
  Chain chain;
  UidDigest digest;
  for (;;) {
    const UidBatchRing::Batch batch = ring.take();
    if (batch.hashed) {
      const std::uint32_t blocks = (batch.uids + kHashBlock - 1) / kHashBlock;
      for (std::uint32_t b = 0; b < blocks; ++b) {
        if (b + kAskAheadBlocks < blocks) {
          ask_for(batch.blocks[b + kAskAheadBlocks]);
        }
        fold_block(
            chain, digest, batch.blocks[b].uids, batch.blocks[b].hashes,
            std::min<std::size_t>(batch.uids - b * kHashBlock, kHashBlock));
      }
    } else {
      hash_and_fold(chain, digest, batch.blocks[0].uids,
                    sizeof(HashedBlock) / sizeof(Uid128), batch.uids);
    }
    ring.give_back();
    if (batch.last) return {chain.value(), digest};
  }
}

// The hashing side's work: each batch handed on to `ring` is hashed where
// it is, its hashes stored past the caches for the worker's core, and
// passed on.
inline void hash_batches(UidBatchRing& ring) {
  for (;;) {
    const UidBatchRing::ToHash batch = ring.take_to_hash();
    const std::uint32_t blocks = (batch.uids + kHashBlock - 1) / kHashBlock;
    // The last block's uids past the batch's were never stored: a copy
    // with zeros in their place is hashed instead.
    Uid128 last_block[kHashBlock];
    for (std::uint32_t b = 0; b < blocks; ++b) {
      if (b + kAskAheadBlocks < blocks) {
        ask_for_uids(batch.blocks[b + kAskAheadBlocks]);
      }
      const Uid128* uids = batch.blocks[b].uids;
      if (const std::uint32_t in_block = batch.uids - b * kHashBlock;
          in_block < kHashBlock) {
        std::copy_n(uids, in_block, last_block);
        uids = last_block;
      }
      hash_uids<true>(uids, batch.blocks[b].hashes);
    }
    const bool last = batch.last;
    ring.pass_on();
    if (last) return;
  }
}

// The set hash of uids in memory, by the worker's fold.
template <SetHashChain Chain>
SetHash fold(std::span<const Uid128> uids) {
  Chain chain;
  UidDigest digest;
  hash_and_fold(chain, digest, uids.data(), kHashBlock, uids.size());
  return chain.value();
}

// decode_plain_digits of this kind, out of line, for the tests.
inline std::optional<Uid128> decode_plain_digits_of_kind(const char* text) {
  return decode_plain_digits(text);
}

// The kernel of this kind: the fold `OneThreadFold` on the reading
// thread, and on a worker the chain `WorkerChain`.
template <typename OneThreadFold, SetHashChain WorkerChain>
constexpr FirstPassKernel first_pass_kernel_with(std::string_view kind) {
  return {kind,
          &read_and_fold<OneThreadFold>,
          &read_and_hand_on<>,
          &fold_batches<WorkerChain>,
          &hash_batches,
          &fold<WorkerChain>,
          &decode_plain_digits_of_kind};
}

// The fold on the reading thread: with AVX2, both hashes of a step in one
// register, the short step taken where the order allows; elsewhere the
// uids hashed a block ahead of the chain that takes the short step.
#if UIDLIST_AVX2
using OneThreadFold = PairFoldAvx2;
#else
using OneThreadFold = FoldAhead<ShortStepChain>;
#endif

}  // namespace UIDLIST_KIND
}  // namespace uidlist
