#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>

#include "platform/thread.h"

namespace uidlist {
namespace {

// Enough for a loop and the C library's own needs, sanitizers included;
// only the pages touched become memory.
constexpr std::size_t kStackSize = std::size_t{512} << 10;

void* run_worker(void* worker) {
  static_cast<const WorkerThread*>(worker)->run_body();
  return nullptr;
}

}  // namespace

// A mask the call cannot tell (a system of more processors than the set
// holds) counts as two: a worker thread, and no hashing thread.
unsigned processors_to_run_on() {
  cpu_set_t processors;
  CPU_ZERO(&processors);
  if (sched_getaffinity(0, sizeof processors, &processors) != 0) return 2;
  return static_cast<unsigned>(std::max(CPU_COUNT(&processors), 1));
}

// The futex of the process's own (private) on the word's 32 bits. A wait
// cut short by a signal (EINTR) or that finds another value (EAGAIN)
// returns: the caller looks again either way.
void wait_while_equal(const std::atomic<std::uint32_t>& word,
                      std::uint32_t expected) {
  static_assert(sizeof word == sizeof(std::uint32_t));
  ::syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr,
            0);
}

void wake_waiter(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool WorkerThread::start(Body body, void* context) {
  if (started_) return false;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  const std::size_t stack_size =
      std::max<std::size_t>(kStackSize, PTHREAD_STACK_MIN);
  bool made = pthread_attr_setstacksize(&attributes, stack_size) == 0;
  // A new thread takes its signal mask from the one that makes it: every
  // signal blocked while it is made, then the main thread's mask back.
  sigset_t all, before;
  sigfillset(&all);
  made = made && pthread_sigmask(SIG_SETMASK, &all, &before) == 0;
  if (made) {
    body_ = body;
    context_ = context;
    pthread_t thread;
    made = pthread_create(&thread, &attributes, run_worker, this) == 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (made) handle_ = static_cast<std::uintptr_t>(thread);
  }
  pthread_attr_destroy(&attributes);
  started_ = made;
  return made;
}

void WorkerThread::join() {
  if (!started_) return;
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
  started_ = false;
}

}  // namespace uidlist
