#include <windows.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "platform/thread.h"

namespace uidlist {
namespace {

// Enough for a loop and the runtime's own needs; only reserved, and only
// the pages touched become memory.
constexpr std::size_t kStackSize = std::size_t{512} << 10;

DWORD WINAPI run_worker(void* worker) {
  static_cast<const WorkerThread*>(worker)->run_body();
  return 0;
}

}  // namespace

// A mask the call cannot tell counts as two: a worker thread, and no
// hashing thread.
unsigned processors_to_run_on() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask,
                              &system_mask)) {
    return 2;
  }
  return static_cast<unsigned>(
      std::max(std::popcount(static_cast<std::uint64_t>(process_mask)), 1));
}

// The system's wait on an address. The C++ library's std::atomic wait has
// no such call here: it falls back to a mutex and a condition variable and
// can lose a wake-up (it looks at the value before it takes the mutex, and
// the wake-up takes no mutex), which hung the fold.
void wait_while_equal(const std::atomic<std::uint32_t>& word,
                      std::uint32_t expected) {
  static_assert(sizeof word == sizeof(std::uint32_t));
  WaitOnAddress(const_cast<std::atomic<std::uint32_t>*>(&word), &expected,
                sizeof expected, INFINITE);
}

void wake_waiter(std::atomic<std::uint32_t>& word) {
  WakeByAddressSingle(&word);
}

// Ctrl-C and the other console events reach a handler thread of the
// system's own, never this one, so nothing needs blocking here.
bool WorkerThread::start(Body body, void* context) {
  if (started_) return false;
  body_ = body;
  context_ = context;
  HANDLE thread = CreateThread(nullptr, kStackSize, run_worker, this,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) return false;
  handle_ = reinterpret_cast<std::uintptr_t>(thread);
  started_ = true;
  return true;
}

void WorkerThread::join() {
  if (!started_) return;
  HANDLE thread = reinterpret_cast<HANDLE>(handle_);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  started_ = false;
}

}  // namespace uidlist
