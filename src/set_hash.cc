#include "set_hash.h"

#include "set_hash_folder.h"

namespace uidlist {

SetHash fold_uids(std::span<const Uid128> uids) {
  SetHashFolder folder;
  for (const Uid128& uid : uids) folder.add(uid);
  return folder.finish();
}

}  // namespace uidlist
