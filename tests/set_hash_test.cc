#include "set_hash.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "list_fixtures.h"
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
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uid_text(fold_uids(c.uids)), c.hash);
  }
}

TEST(SetHash, LaneHashOfZeroStartsEverySingleUidHash) {
  EXPECT_EQ(lane_hash(Uid128{}), 0x7E1DBEC87E1DBEC8u);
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

// The fold takes the uids' own hashes in batches; every length, across the
// batch boundaries, must give what the mixing step gives one uid at a time.
TEST(SetHash, BatchedFoldEqualsTheStepByStepFold) {
  std::mt19937_64 random(11);
  for (std::size_t length = 0; length < 100; ++length) {
    std::vector<Uid128> uids(length);
    for (auto& uid : uids) {
      // Some equal high words, so the low words decide the order too.
      uid = {random() % 3 == 0 ? 7 : random(), random()};
    }
    SetHash expected;
    for (const Uid128& uid : uids) expected = combine_pair(expected, uid);
    EXPECT_EQ(fold_uids(uids), expected) << length;
  }
}

// The batch this processor runs (eight at once with AVX2 where it has it)
// against the portable one, and both against lane_hash; bytes from 0x80 up
// test the sign extension.
TEST(SetHash, LaneHashBatchEqualsThePortableOneAndLaneHash) {
  std::mt19937_64 random(12);
  for (int round = 0; round < 1000; ++round) {
    Uid128 uids[kLaneHashBatch];
    for (auto& uid : uids) {
      uid = {random(), random()};
      if (round % 4 == 0) uid.w1 |= 0x8080808080808080;
    }
    std::uint64_t fast[kLaneHashBatch], portable[kLaneHashBatch];
    lane_hash_batch(uids, fast);
    lane_hash_batch_portable(uids, portable);
    for (int i = 0; i < kLaneHashBatch; ++i) {
      ASSERT_EQ(fast[i], portable[i]);
      ASSERT_EQ(portable[i], lane_hash(uids[i]));
    }
  }
}

}  // namespace
}  // namespace uidlist
