// The uids of a list kept in memory, in file order: for a list that cannot
// be read a second time for its rewrite. It grows by doubling and reports a
// failure to grow instead of throwing.
#pragma once

#include <cstdlib>
#include <span>

#include "uidlist_types.h"

namespace uidlist {

class UidSequence {
 public:
  UidSequence() = default;
  UidSequence(const UidSequence&) = delete;
  UidSequence& operator=(const UidSequence&) = delete;
  ~UidSequence() { std::free(uids_); }

  // False, and nothing added, when the memory cannot be had.
  [[nodiscard]] bool push_back(Uid128 uid) {
    if (size_ == capacity_ && !grow()) return false;
    uids_[size_++] = uid;
    return true;
  }

  [[nodiscard]] std::span<const Uid128> view() const { return {uids_, size_}; }

 private:
  bool grow() {
    constexpr std::size_t kFirst = 1024;
    const std::size_t capacity = capacity_ == 0 ? kFirst : capacity_ * 2;
    if (capacity > static_cast<std::size_t>(-1) / sizeof(Uid128)) return false;
    void* const grown = std::realloc(uids_, capacity * sizeof(Uid128));
    if (grown == nullptr) return false;
    uids_ = static_cast<Uid128*>(grown);
    capacity_ = capacity;
    return true;
  }

  Uid128* uids_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace uidlist
