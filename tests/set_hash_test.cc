#include "set_hash.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "lane_hash_batch.h"
#include "list_update.h"

namespace uidlist {
namespace {

constexpr Uid128 kA{0x0011223344556677, 0x8899AABBCCDDEEFF};
constexpr Uid128 kB{0xFFEEDDCCBBAA9988, 0x7766554433221100};

TEST(SetHash, MatchesTheKnownVectors) {
  struct Case {
    std::vector<Uid128> uids;
    std::string_view hash;
  };
  const Case cases[] = {
      {{}, "00000000000000000000000000000000"},
      {{kA}, "7E1DBEC87E1DBEC8522928206D50D7B0"},
      // The byte 0x80 enters its lane sign-extended, as 0xFFFFFF80.
      {{{0x8000000000000000, 1}}, "7E1DBEC87E1DBEC8634CFA485C1D0F19"},
      {{kA, kB}, "BD460802500E5FE3A1BB0390DA815320"},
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

TEST(SetHash, LaneHashBatchEqualsLaneHash) {
  std::mt19937_64 random(12);
  for (int round = 0; round < 1000; ++round) {
    Uid128 uids[kLaneHashBatch];
    for (auto& uid : uids) uid = {random(), random()};
    std::uint64_t hashes[kLaneHashBatch];
    lane_hash_batch(uids, hashes);
    for (int i = 0; i < kLaneHashBatch; ++i) {
      ASSERT_EQ(hashes[i], lane_hash(uids[i]));
    }
  }
}

}  // namespace
}  // namespace uidlist
