#include "set_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "line_stream.h"
#include "list_fixtures.h"
#include "list_passes_kernel.h"
#include "list_reader.h"
#include "set_hash_fold.h"
#include "uid_hex.h"
#include "uid_shapes.h"

namespace uidlist {
namespace {

using namespace fixtures;
using testing::kUidShapes;
using testing::shape_name;
using testing::step_by_step;
using testing::uids_of_shape;
using testing::UidShape;

TEST(SetHash, MatchesTheKnownVectors) {
  struct Case {
    std::vector<Uid128> uids;
    std::string_view hash;
  };
  const Case cases[] = {
      {{}, "00000000000000000000000000000000"},
      {{kA}, kHashA},
      // The byte 0x80 enters its lane sign-extended, as 0xFFFFFF80.
      {{{0x8000000000000000, 1}}, "7E1DBEC87E1DBEC8634CFA485C1D0F19"},
      {{kA, kB}, kHashAB},
      {{kB, kA}, "522928206D50D7B00AA35DA996889D42"},
      {{kA, kA}, "522928206D50D7B0BD460802500E5FE3"},
      // Equal high words, where the low words decide the order: the zero
      // running value comes before the uid 5; then uids with the high word
      // of the running value after 5, and a low word below, above or equal
      // to its own.
      {{{0, 5}}, "7E1DBEC87E1DBEC87E1DBEC8E41FCDD5"},
      {{{0, 5}, {0x7E1DBEC87E1DBEC8, 0x7E1DBEC8E41FCDD4}},
       "857507811290F5DA857507813E63E5A7"},
      {{{0, 5}, {0x7E1DBEC87E1DBEC8, 0x7E1DBEC8E41FCDD6}},
       "857507813E63E5A78575078129E5E508"},
      {{{0, 5}, {0x7E1DBEC87E1DBEC8, 0x7E1DBEC8E41FCDD5}},
       "857507813E63E5A7857507813E63E5A7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uid_text(fold_uids(c.uids)), c.hash);
  }
}

TEST(SetHash, LaneHashOfZeroStartsEverySingleUidHash) {
  EXPECT_EQ(lane_hash(Uid128{}), 0x7E1DBEC87E1DBEC8u);
}

// The lane hashes and halves of a block as a fold computes them (with
// SSE2 on x86-64); bytes from 0x80 up test the sign extension.
TEST(SetHash, HashUidsGivesEachUidsLaneHashAndItsHalf) {
  std::mt19937_64 random(13);
  for (int round = 0; round < 2000; ++round) {
    Uid128 uids[kHashBlock];
    for (std::size_t i = 0; i < kHashBlock; ++i) {
      uids[i] = {random(), random()};
      if ((round + i) % 3 == 0) uids[i].w0 |= 0x8080808080808080;
      if ((round + i) % 5 == 0) uids[i].w1 |= 0x0080008000800080;
    }
    UidHashes hashes;
    hash_uids(uids, hashes);
    for (std::size_t i = 0; i < kHashBlock; ++i) {
      ASSERT_EQ(hashes.hash[i], lane_hash(uids[i])) << round << " " << i;
      ASSERT_EQ(hashes.half[i], absorb({}, lane_hash(uids[i])))
          << round << " " << i;
    }
  }
}

TEST(SetHash, CombinePairIgnoresArgumentOrder) {
  std::mt19937_64 random(42);
  for (int i = 0; i < 1000; ++i) {
    const Uid128 a{random(), random()};
    // Equal high words make the low words decide the order.
    const Uid128 b{i % 2 ? a.w0 : random(), random()};
    EXPECT_EQ(combine_pair(a, b), combine_pair(b, a));
  }
}

// The chain takes the short step when the running value came after the
// uid and the long one otherwise: either must be the mixing step exactly,
// step after step, whatever comes.
TEST(SetHash, ShortStepChainStepIsTheMixingStep) {
  for (const UidShape shape : kUidShapes) {
    const auto uids = uids_of_shape(shape, 20000, 10);
    ShortStepChain chain;
    SetHash expected;
    for (std::size_t i = 0; i < uids.size(); ++i) {
      const std::uint64_t hash = lane_hash(uids[i]);
      chain.step({uids[i], hash, absorb({}, hash)});
      expected = combine_pair(expected, uids[i]);
      ASSERT_EQ(chain.value(), expected) << shape_name(shape) << " uid " << i;
    }
  }
}

// Each kernel this processor runs folds uids in memory a block at a time,
// hashed a block ahead, and the rest one by one: every length up to past
// two blocks, and long lists of every shape.
TEST(SetHash, EveryKernelsFoldEqualsTheStepByStepFold) {
  for (const FirstPassKernel* kernel : runnable_first_pass_kernels()) {
    for (const UidShape shape : kUidShapes) {
      for (std::size_t length = 0; length <= 2 * kHashBlock + 1; ++length) {
        const auto uids = uids_of_shape(shape, length, 30 + length);
        ASSERT_EQ(kernel->fold(uids), step_by_step(uids))
            << kernel->kind << " " << shape_name(shape) << " " << length;
      }
      const auto uids = uids_of_shape(shape, 5000, 31);
      EXPECT_EQ(kernel->fold(uids), step_by_step(uids))
          << kernel->kind << " " << shape_name(shape);
      EXPECT_EQ(fold_uids(uids), step_by_step(uids)) << shape_name(shape);
    }
  }
}

// The fold on the reading thread, uid by uid: every length up to past two
// blocks, every shape, and its digest as UidDigest::add makes it.
TEST(SetHash, FoldAheadEqualsTheStepByStepFold) {
  for (const UidShape shape : kUidShapes) {
    for (const std::size_t length : {0, 1, 7, 8, 9, 15, 16, 17, 5000}) {
      const auto uids = uids_of_shape(shape, length, 40 + length);
      FoldAhead<ShortStepChain>::Memory memory;
      FoldAhead<ShortStepChain> fold(memory);
      UidDigest digest;
      for (const Uid128& uid : uids) {
        fold.add(uid);
        digest.add(uid);
      }
      const FoldedUids folded = fold.finish();
      EXPECT_EQ(folded.hash, step_by_step(uids))
          << shape_name(shape) << " " << length;
      EXPECT_EQ(folded.digest, digest) << shape_name(shape) << " " << length;
    }
  }
}

// The uid lines of `uids` after a header, in the form the tool writes.
std::string list_of(std::span<const Uid128> uids) {
  std::string text = "count:" + std::to_string(uids.size()) +
                     "\nversion:1\nversion_hash:" + kZero + "\n";
  for (const Uid128& uid : uids) text += uid_text(uid) + "\n";
  return text;
}

// Each kernel this processor runs folds on the reading thread as it reads
// (with AVX2 both hashes of a step in one register, elsewhere the uids
// hashed a block ahead): every length up to past two blocks, and long
// lists of every shape, with the digest UidDigest::add makes.
TEST(SetHash, EveryKernelsFoldOnTheReadingThreadEqualsTheStepByStepFold) {
  for (const FirstPassKernel* kernel : runnable_first_pass_kernels()) {
    for (const UidShape shape : kUidShapes) {
      for (std::size_t length = 0; length <= 2 * kHashBlock + 1;
           length += length < 2 * kHashBlock + 1 ? 1 : 5000) {
        const auto uids = uids_of_shape(shape, length, 50 + length);
        const std::string text = list_of(uids);
        TextSource source(text);
        LineStream lines(source);
        const auto header = read_list_header(lines);
        ASSERT_TRUE(header);
        const UidLinesRead read =
            kernel->read_and_fold(lines, header->count, nullptr);
        ASSERT_TRUE(read.outcome);
        UidDigest digest;
        for (const Uid128& uid : uids) digest.add(uid);
        EXPECT_EQ(read.folded.hash, step_by_step(uids))
            << kernel->kind << " " << shape_name(shape) << " " << length;
        EXPECT_EQ(read.folded.digest, digest)
            << kernel->kind << " " << shape_name(shape) << " " << length;
      }
    }
  }
}

// Hands on `uids` to `ring` as the reading side does, the blocks of every
// other batch hashed (as the side that folds would be told when it falls
// behind), the rest left to the side that takes them; none, as the
// reading side is told, where a hashing side takes them.
void hand_on(UidBatchRing& ring, std::span<const Uid128> uids) {
  HashedBlock* batch = ring.first_to_fill();
  std::size_t at = 0;
  for (std::uint32_t turn = 0;; ++turn) {
    const bool hashed = !ring.has_hashing_side() && turn % 2 == 1;
    const std::size_t size =
        std::min<std::size_t>(uids.size() - at, UidBatchRing::kBatchSize);
    for (std::size_t i = 0; i < size; ++i) {
      batch[i / kHashBlock].uids[i % kHashBlock] = uids[at + i];
    }
    if (hashed) {
      for (std::size_t b = 0; b * kHashBlock < size; ++b) {
        hash_uids(batch[b].uids, batch[b].hashes);
      }
    }
    at += size;
    if (size < UidBatchRing::kBatchSize) {
      ring.hand_on_last(static_cast<std::uint32_t>(size), hashed);
      return;
    }
    batch = ring.hand_on(hashed);
  }
}

// The fold on a worker thread, by each kernel this processor runs, at the
// lengths around its batches: none, part of one, exactly one (then an
// empty last one), one and a uid, and enough to go round the ring three
// times, hashed batches and others in turn; at that length every shape.
// Each handed on to the worker, and to a hashing thread that hands them
// on to it.
TEST(SetHash, EveryKernelFoldsTheBatchesOfAWorkerAsTheStepByStepFold) {
  constexpr std::size_t kBatch = UidBatchRing::kBatchSize;
  struct Case {
    std::size_t length;
    UidShape shape;
  };
  std::vector<Case> cases;
  for (const std::size_t length :
       {std::size_t{0}, std::size_t{1}, kBatch - 1, kBatch, kBatch + 1}) {
    cases.push_back({length, length % 2 ? UidShape::Ties : UidShape::Random});
  }
  for (const UidShape shape : kUidShapes) {
    cases.push_back({3 * UidBatchRing::kBatches * kBatch + 123, shape});
  }
  for (const FirstPassKernel* kernel : runnable_first_pass_kernels()) {
    for (const auto& [length, shape] : cases) {
      SCOPED_TRACE(::testing::Message() << kernel->kind << " "
                                        << shape_name(shape) << " " << length);
      const auto uids = uids_of_shape(shape, length, length);
      UidDigest digest;
      for (const Uid128& uid : uids) digest.add(uid);
      for (const bool through_hashing_thread : {false, true}) {
        SCOPED_TRACE(through_hashing_thread ? "through a hashing thread" : "");
        const auto worker = SetHashWorker::start(
            kernel->fold_batches,
            through_hashing_thread ? kernel->hash_batches : nullptr);
        ASSERT_NE(worker, nullptr);
        ASSERT_EQ(worker->hashing_thread(), through_hashing_thread);
        hand_on(worker->ring(), uids);
        const FoldedUids folded = worker->finish();
        EXPECT_EQ(folded.hash, step_by_step(uids));
        EXPECT_EQ(folded.digest, digest);
        EXPECT_EQ(worker->ring().given_back().get(), length / kBatch + 1);
        EXPECT_EQ(worker->ring().passed_on().get(),
                  through_hashing_thread ? length / kBatch + 1 : 0);
      }
    }
  }
}

// Waits, without a timeout, until `blocked` says so: a side of the ring
// that must block and is never seen to would hang the test.
template <typename Blocked>
void wait_until(const Blocked& blocked) {
  while (!blocked()) std::this_thread::yield();
}

// A side with nothing to do blocks in the system's wait, and a raise of
// what it waits for wakes it. The other side moves only once the waiting
// side is seen to have gone into the system's wait (blocked_waits), so
// that the test does not depend on how the threads are timed: a lost
// wake-up hangs it.
TEST(UidBatchRing, TheFoldingSideBlocksUntilBatchesAreHandedOn) {
  auto ring = std::make_unique<UidBatchRing>();
  std::vector<Uid128> taken;
  std::thread folding([&] {
    for (;;) {
      const UidBatchRing::Batch batch = ring->take();
      for (std::uint32_t i = 0; i < batch.uids; ++i) {
        taken.push_back(batch.blocks[i / kHashBlock].uids[i % kHashBlock]);
      }
      ring->give_back();
      if (batch.last) return;
    }
  });
  wait_until([&] { return ring->handed_on().blocked_waits() >= 1; });
  const auto uids =
      uids_of_shape(UidShape::Random,
                    2 * UidBatchRing::kBatches * UidBatchRing::kBatchSize, 5);
  hand_on(*ring, uids);
  folding.join();
  EXPECT_EQ(taken, uids);
}

// With a hashing side, the hashing thread blocks until a batch is handed
// on and the worker until one is passed on, each on its own count; a last
// batch short of the count they asked to be woken at still wakes both
// (the raise of the last wakes whatever is waited for), and is hashed
// before it is folded. A lost wake-up hangs the test; a worker that took
// what is handed on would never block.
TEST(UidBatchRing, WithAHashingSideEachSideBlocksUntilItsBatchComes) {
  for (const FirstPassKernel* kernel : runnable_first_pass_kernels()) {
    SCOPED_TRACE(kernel->kind);
    const auto worker =
        SetHashWorker::start(kernel->fold_batches, kernel->hash_batches);
    ASSERT_NE(worker, nullptr);
    ASSERT_TRUE(worker->hashing_thread());
    UidBatchRing& ring = worker->ring();
    wait_until([&] {
      return ring.handed_on().blocked_waits() >= 1 &&
             ring.passed_on().blocked_waits() >= 1;
    });
    const auto uids = uids_of_shape(UidShape::TimeOrdered, 5, 6);
    hand_on(ring, uids);
    EXPECT_EQ(worker->finish().hash, step_by_step(uids));
    EXPECT_EQ(ring.hashed_handed_on(), 0u);
  }
}

TEST(UidBatchRing, TheReadingSideBlocksWhileEveryBatchIsOut) {
  auto ring = std::make_unique<UidBatchRing>();
  constexpr std::uint32_t kHandedOn = UidBatchRing::kBatches + 3;
  // Each batch's uids tell its number and place: a batch filled over one
  // not yet given back shows.
  const auto mark = [](std::uint32_t batch, std::uint32_t i) {
    return Uid128{batch, i};
  };
  std::thread reading([&] {
    HashedBlock* batch = ring->first_to_fill();
    for (std::uint32_t b = 0; b < kHandedOn; ++b) {
      for (std::uint32_t i = 0; i < UidBatchRing::kBatchSize; ++i) {
        batch[i / kHashBlock].uids[i % kHashBlock] = mark(b, i);
      }
      batch = ring->hand_on(false);
    }
    ring->hand_on_last(0, false);
  });
  wait_until([&] { return ring->given_back().blocked_waits() >= 1; });
  EXPECT_EQ(ring->handed_on().get(), UidBatchRing::kBatches);
  // Every batch is taken and given back, whatever it holds, so that the
  // reading side ends; the first uid out of place is the failure.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> misplaced;
  for (std::uint32_t b = 0;; ++b) {
    const UidBatchRing::Batch batch = ring->take();
    if (batch.last) break;
    EXPECT_EQ(batch.uids, UidBatchRing::kBatchSize);
    for (std::uint32_t i = 0; i < batch.uids && !misplaced; i += 1 + i / 7) {
      if (batch.blocks[i / kHashBlock].uids[i % kHashBlock] != mark(b, i)) {
        misplaced.emplace(b, i);
      }
    }
    ring->give_back();
  }
  reading.join();
  EXPECT_FALSE(misplaced) << "batch " << misplaced->first << " uid "
                          << misplaced->second;
  EXPECT_EQ(ring->handed_on().get(), kHandedOn + 1);
}

// A reading that stops half-way drops its worker without handing on the
// last batch: the worker must end, not wait forever for one, and so must
// a hashing thread before it.
TEST(SetHash, AWorkerDroppedBeforeItsLastBatchEnds) {
  for (const bool through_hashing_thread : {false, true}) {
    const auto worker = SetHashWorker::start(
        first_pass_kernel().fold_batches,
        through_hashing_thread ? first_pass_kernel().hash_batches : nullptr);
    ASSERT_NE(worker, nullptr);
    UidBatchRing& ring = worker->ring();
    HashedBlock* const batch = ring.first_to_fill();
    for (std::uint32_t b = 0; b < UidBatchRing::kBlocksPerBatch; ++b) {
      batch[b] = {};
    }
    static_cast<void>(ring.hand_on(false));
    // The destructor joins the threads; a hang fails the test by its
    // timeout.
  }
}

}  // namespace
}  // namespace uidlist
