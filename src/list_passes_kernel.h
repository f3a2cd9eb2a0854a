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
namespace kind_avx2 {
extern const FirstPassKernel kFirstPassKernel;
}
namespace kind_x86_64 {
extern const FirstPassKernel kFirstPassKernel;
}
namespace kind_portable {
extern const FirstPassKernel kFirstPassKernel;
}

// The body.
inline namespace UIDLIST_KIND {

// Pass 1's work on each uid as the reading loop hands it on: the fold,
// and the uid kept, when `kKeep`, for a pass 2 that cannot read the list
// again. A value of the reading function's own.
template <typename Fold, bool kKeep>
class UidTaker {
 public:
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

// Stores the first `bytes` bytes of `block` at `to`, past the caches
// where the processor can: a block goes from core to core, and the
// reading thread would otherwise wait for the folding thread's core to
// give up the lines it read from the batch before.
[[gnu::always_inline]] inline void store_for_worker(const HashedBlock& block,
                                                    HashedBlock& to,
                                                    std::size_t bytes) {
#if UIDLIST_SSE2
  // 16 bytes at a time, as the uids were stored: a wider load of two
  // would wait for both stores.
  const auto* from = reinterpret_cast<const __m128i*>(&block);
  auto* into = reinterpret_cast<__m128i*>(&to);
  for (std::size_t i = 0; i < bytes / sizeof(__m128i); ++i) {
    _mm_stream_si128(into + i, _mm_loadu_si128(from + i));
  }
#else
  std::memcpy(&to, &block, bytes);
#endif
}

// The uids of a reading into the batches of a ring, a block at a time.
// The blocks of a batch are hashed here or by the thread that folds them,
// whichever has time (UidBatchRing::fill_hashed).
class HandOn {
 public:
  // `block` is where each block is filled, memory of the caller's own.
  HandOn(UidBatchRing& ring, HashedBlock& block)
      : ring_(ring),
        block_(block),
        at_(ring.first_to_fill()),
        end_(at_ + UidBatchRing::kBlocksPerBatch) {}

  [[gnu::always_inline]] void add(Uid128 uid) {
    block_.uids[filled_] = uid;
    if (++filled_ == kHashBlock) {
      store_block();
      filled_ = 0;
      if (++at_ == end_) {
        at_ = ring_.hand_on(hashing_);
        end_ = at_ + UidBatchRing::kBlocksPerBatch;
        hashing_ = ring_.fill_hashed();
      }
    }
  }
  // Hands on the batch being filled as the last.
  void finish() {
    const auto blocks = static_cast<std::uint32_t>(
        at_ - (end_ - UidBatchRing::kBlocksPerBatch));
    if (filled_ != 0) store_block();
    ring_.hand_on_last(blocks * kHashBlock + filled_, hashing_);
  }

 private:
  [[gnu::always_inline]] void store_block() {
    if (hashing_) {
      hash_uids(block_.uids, block_.hashes);
      store_for_worker(block_, *at_, sizeof block_);
    } else {
      store_for_worker(block_, *at_, sizeof block_.uids);
    }
  }

  UidBatchRing& ring_;
  HashedBlock& block_;
  HashedBlock* at_;
  HashedBlock* end_;
  std::uint32_t filled_ = 0;  // uids in block_
  bool hashing_ = false;      // the batch being filled
};

template <SetHashChain Chain>
UidLinesRead read_and_fold(LineStream& lines, std::uint32_t count,
                           UidSequence* keep) {
  FoldBlocks blocks;
  FoldAhead<Chain> fold(blocks);
  auto outcome = read_into(lines, count, keep, fold);
  return {std::move(outcome), fold.finish()};
}

inline std::expected<void, ReadFault> read_and_hand_on(LineStream& lines,
                                                       std::uint32_t count,
                                                       UidSequence* keep,
                                                       UidBatchRing& ring) {
  HashedBlock block;
  HandOn fold(ring, block);
  auto outcome = read_into(lines, count, keep, fold);
  fold.finish();
  return outcome;
}

template <SetHashChain Chain>
FoldedUids fold_batches(UidBatchRing& ring) {
  Chain chain;
  UidDigest digest;
  for (;;) {
    const UidBatchRing::Batch batch = ring.take();
    if (batch.hashed) {
      for (std::uint32_t at = 0; at < batch.uids; at += kHashBlock) {
        const HashedBlock& block = batch.blocks[at / kHashBlock];
        fold_block(chain, digest, block.uids, block.hashes,
                   std::min<std::size_t>(batch.uids - at, kHashBlock));
      }
    } else {
      hash_and_fold(chain, digest, batch.blocks[0].uids,
                    sizeof(HashedBlock) / sizeof(Uid128), batch.uids);
    }
    ring.give_back();
    if (batch.last) return {chain.value(), digest};
  }
}

template <SetHashChain Chain>
SetHash fold(std::span<const Uid128> uids) {
  Chain chain;
  UidDigest digest;
  hash_and_fold(chain, digest, uids.data(), kHashBlock, uids.size());
  return chain.value();
}

inline std::optional<Uid128> decode_plain_digits_of_kind(const char* text) {
  return decode_plain_digits(text);
}

// The kernel of this kind with the chain `Chain`.
template <SetHashChain Chain>
constexpr FirstPassKernel first_pass_kernel_with(std::string_view kind) {
  return {kind,
          &read_and_fold<Chain>,
          &read_and_hand_on,
          &fold_batches<Chain>,
          &fold<Chain>,
          &decode_plain_digits_of_kind};
}

}  // namespace UIDLIST_KIND
}  // namespace uidlist
