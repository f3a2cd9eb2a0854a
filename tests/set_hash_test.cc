#include "set_hash.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "list_fixtures.h"
#include "set_hash_fold.h"
#include "uid_hex.h"

namespace uidlist {
namespace {

using namespace fixtures;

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

// The uids' lane hashes as the fold computes them (with SSE2 on x86-64);
// bytes from 0x80 up test the sign extension.
TEST(SetHash, LaneHashOfTheFoldIsLaneHash) {
  std::mt19937_64 random(13);
  for (int i = 0; i < 10000; ++i) {
    Uid128 uid{random(), random()};
    if (i % 3 == 0) uid.w0 |= 0x8080808080808080;
    if (i % 5 == 0) uid.w1 |= 0x0080008000800080;
    ASSERT_EQ(uid_lane_hash(uid), lane_hash(uid)) << i;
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

// The chain keeps the running value as four lanes, takes the uid's hash
// ready-made and orders with a mask: it must be the mixing step exactly,
// in the form this processor runs and in the portable one.
template <typename Running>
void expect_steps_are_mixing_steps() {
  std::mt19937_64 random(10);
  Running running;
  SetHash expected;
  for (int i = 0; i < 10000; ++i) {
    // Equal high words, and the running value itself, make the order turn
    // on the low words and on equality; bytes from 0x80 up in every lane.
    Uid128 uid{random(), random()};
    if (i % 5 == 0) uid.w0 = expected.w0;
    if (i % 7 == 0) uid.w1 |= 0x8080808080808080;
    if (i % 97 == 0) uid = expected;
    running.step(uid, lane_hash(uid));
    expected = combine_pair(expected, uid);
    ASSERT_EQ(running.value(), expected) << i;
  }
}

TEST(SetHash, RunningHashStepIsTheMixingStep) {
  expect_steps_are_mixing_steps<RunningHash>();
  expect_steps_are_mixing_steps<RunningHashPortable>();
}

SetHash step_by_step(std::span<const Uid128> uids) {
  SetHash hash;
  for (const Uid128& uid : uids) hash = combine_pair(hash, uid);
  return hash;
}

// The shapes of uid lists the chain's forms must all fold exactly: random
// uids (the order a coin toss), uids of leading zeros (the running value
// nearly always the higher), uids of all F (always the lower), uids of
// all F in the high word, and a mix with ties of the high word and of the
// whole value with the running value, where the low word or equality
// decides.
enum class Shape { Random, LeadingZeros, AllF, HighWordF, Ties };
constexpr Shape kShapes[] = {Shape::Random, Shape::LeadingZeros, Shape::AllF,
                             Shape::HighWordF, Shape::Ties};

// `count` uids of `shape`; the ties are with the running value of the
// step-by-step fold of the uids before.
std::vector<Uid128> uids_of_shape(Shape shape, std::size_t count,
                                  std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<Uid128> uids;
  SetHash running;
  for (std::size_t i = 0; i < count; ++i) {
    Uid128 uid{random(), random()};
    switch (shape) {
      case Shape::Random: break;
      case Shape::LeadingZeros: uid.w0 >>= 36; break;
      case Shape::AllF: uid = {~0ull, ~0ull}; break;
      case Shape::HighWordF:
        uid.w0 = ~0ull;
        if (random() % 2) uid.w1 = ~0ull;
        break;
      case Shape::Ties: {
        const auto pick = random() % 8;
        if (pick == 0) uid.w0 = running.w0;  // a tie of the high word
        if (pick == 1) uid = running;        // the running value itself
        if (pick == 2) uid.w1 |= 0x8080808080808080;
        if (pick == 3) uid.w0 >>= 40;
        break;
      }
    }
    uids.push_back(uid);
    running = combine_pair(running, uid);
  }
  return uids;
}

// The split chain takes the short step when the running value came after
// the uid and the long one otherwise, or eight steps every time in its
// other form; either must be the mixing step exactly, step after step,
// whichever comes.
TEST(SetHash, SplitChainStepIsTheMixingStep) {
  for (const Shape shape : kShapes) {
    const auto uids = uids_of_shape(shape, 20000, 10);
    SplitChain chain;
    SetHash expected;
    for (std::size_t i = 0; i < uids.size(); ++i) {
      // The two forms take turns, as the fold's batches make them.
      if (i / 37 % 2 == 0) {
        static_cast<void>(chain.step(hashed_uid(uids[i])));
      } else {
        static_cast<void>(chain.step_by_moves(hashed_uid(uids[i])));
      }
      expected = combine_pair(expected, uids[i]);
      ASSERT_EQ(chain.value(), expected)
          << "shape " << static_cast<int>(shape) << " uid " << i;
    }
  }
}

std::vector<Uid128> random_uids(std::size_t length, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<Uid128> uids(length);
  for (auto& uid : uids) {
    // Some equal high words, so the low words decide the order too.
    uid = {random() % 3 == 0 ? 7 : random(), random()};
  }
  return uids;
}

// The fold of a reading, its chain on the worker thread or on the calling
// one, at the lengths around its batches: none and part of one (no worker
// is started), exactly one (the worker then gets an empty last batch), one
// and a uid, and enough to wrap around the batches the worker is handed.
TEST(SetHash, FoldOfAReadingEqualsTheStepByStepFoldOnEitherThread) {
  constexpr std::size_t kBatch = SetHashFold::kBatchSize;
  const std::size_t lengths[] = {
      0, 1, kBatch - 1, kBatch, kBatch + 1, 2 * kBatch, 50 * kBatch + 123};
  for (const auto chain : {SetHashFold::Chain::OnWorkerThread,
                           SetHashFold::Chain::OnCallingThread}) {
    for (const std::size_t length : lengths) {
      const auto uids = random_uids(length, 100 + length);
      const auto fold = SetHashFold::create(chain);
      ASSERT_NE(fold, nullptr);
      for (const Uid128& uid : uids) fold->add(uid);
      const bool worker_expected =
          chain == SetHashFold::Chain::OnWorkerThread && length >= kBatch;
      EXPECT_EQ(fold->chain_on_worker(), worker_expected) << length;
      EXPECT_EQ(fold->finish(), step_by_step(uids)) << length;
    }
  }
}

// The fold of one processor steps the chain two uids behind the last one
// added, and the rest at its end: every length up to past that lag, and
// long lists of every shape.
TEST(SetHash, InterleavedFoldEqualsTheStepByStepFold) {
  for (const Shape shape : kShapes) {
    for (const std::size_t length : {0, 1, 2, 3, 4, 5000}) {
      const auto uids = uids_of_shape(shape, length, 30 + length);
      InterleavedFold fold;
      for (const Uid128& uid : uids) fold.add(uid);
      EXPECT_EQ(fold.finish(), step_by_step(uids))
          << "shape " << static_cast<int>(shape) << " length " << length;
    }
  }
}

#if UIDLIST_AVX2
// Compiled for AVX2, as the functions that run Avx2Fold must be.
[[gnu::target("avx2")]] SetHash avx2_fold(std::span<const Uid128> uids) {
  Avx2Fold fold;
  for (const Uid128& uid : uids) fold.add(UidInRegister::of(uid));
  return fold.finish();
}

// The fold with the uid's hash in the chain's own instructions, one uid
// behind: every length up to past that lag, and long lists of every shape.
TEST(SetHash, Avx2FoldEqualsTheStepByStepFold) {
  if (!processor_has_avx2()) GTEST_SKIP() << "this processor has no AVX2";
  for (const Shape shape : kShapes) {
    for (const std::size_t length : {0, 1, 2, 3, 5000}) {
      const auto uids = uids_of_shape(shape, length, 40 + length);
      EXPECT_EQ(avx2_fold(uids), step_by_step(uids))
          << "shape " << static_cast<int>(shape) << " length " << length;
    }
  }
}
#endif

// A reading that pauses (a slow disk, a pipe): the worker falls asleep
// waiting for its next batch, and must wake for it and for the last one.
// The pauses are long enough for the worker to take the chain over and to
// stop looking and sleep; a worker that never looks again hangs the test
// until its timeout.
TEST(SetHash, FoldOfAReadingThatPausesWakesTheSleepingWorker) {
  constexpr std::size_t kBatch = SetHashFold::kBatchSize;
  const auto uids = random_uids(3 * kBatch + 17, 21);
  const auto fold = SetHashFold::create();
  ASSERT_NE(fold, nullptr);
  for (std::size_t i = 0; i < uids.size(); ++i) {
    if (i == kBatch + 1 || i == 2 * kBatch + 1 || i == uids.size() - 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    fold->add(uids[i]);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(fold->finish(), step_by_step(uids));
}

// A reading that stops half-way drops its fold with the worker running:
// the worker must end, not wait forever for a batch.
TEST(SetHash, FoldDroppedBeforeItsEndStopsTheWorker) {
  const auto uids = random_uids(5 * SetHashFold::kBatchSize + 9, 7);
  auto fold = SetHashFold::create();
  ASSERT_NE(fold, nullptr);
  for (const Uid128& uid : uids) fold->add(uid);
  EXPECT_TRUE(fold->chain_on_worker());
  fold.reset();  // joins the worker; a hang here fails the test by timeout
}

}  // namespace
}  // namespace uidlist
