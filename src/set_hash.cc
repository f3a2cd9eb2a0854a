#include "set_hash.h"

namespace uidlist {

SetHash fold_uids(std::span<const Uid128> uids) {
  SplitChain running;
  for (const Uid128& uid : uids) running.step(hashed_uid(uid));
  return running.value();
}

}  // namespace uidlist
