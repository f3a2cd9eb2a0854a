#include "set_hash.h"

namespace uidlist {

SetHash fold_uids(std::span<const Uid128> uids) {
  RunningHash running;
  for (const Uid128& uid : uids) running.step(uid, uid_lane_hash(uid));
  return running.value();
}

}  // namespace uidlist
