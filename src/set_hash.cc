#include "set_hash.h"

namespace uidlist {

SetHash fold_uids(std::span<const Uid128> uids) {
  SetHash running;
  for (const Uid128& uid : uids) running = combine_pair(running, uid);
  return running;
}

}  // namespace uidlist
