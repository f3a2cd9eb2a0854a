/*
 * Folds a uid list held in memory into its set hash through a ShortStepChain.
 */
#include "set_hash.h"

#include "set_hash_fold.h"

namespace uidlist {

SetHash fold_uids(std::span<const Uid128> uids) {
  ShortStepChain chain;
  UidDigest digest;
  hash_and_fold(chain, digest, uids.data(), kHashBlock, uids.size());
  return chain.value();
}

}  // namespace uidlist
