// A second thread of the run's own, for work that runs beside the main
// thread's, and the system's wait for one thread to wake another. The
// thread starts with every signal blocked, so that the interruptions the
// run notes always reach the main thread, whose waits they must cut short,
// and with a small stack, as its work is one loop. Each system's side is
// in thread_posix.cc and thread_windows.cc.
#pragma once

#include <atomic>
#include <cstdint>

namespace uidlist {

// How many processors this process may run on at once, as the system's
// affinity mask says (taskset, a container's CPU set), at least 1; 2 when
// the system does not say. A thread beside the main one only pays where
// it has a processor of its own.
[[nodiscard]] unsigned processors_to_run_on();

// Blocks the calling thread in the system's wait while `word` holds
// `expected`, using no processor time; returns at once when it holds
// something else. It may also return without a change or a wake-up: the
// caller looks again.
void wait_while_equal(const std::atomic<std::uint32_t>& word,
                      std::uint32_t expected);

// Wakes the thread blocked in wait_while_equal on `word`, if one is.
void wake_waiter(std::atomic<std::uint32_t>& word);

class WorkerThread {
 public:
  using Body = void (*)(void* context);

  WorkerThread() = default;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  ~WorkerThread() { join(); }

  // Runs body(context) on a new thread; false, and nothing started, when
  // the system gives none (a limit on threads or on memory reached).
  [[nodiscard]] bool start(Body body, void* context);

  // Waits for the thread to end; nothing to wait for when none started.
  void join();

  [[nodiscard]] bool started() const { return started_; }

  // The system's start routine runs the body; it is the one caller.
  void run_body() const { body_(context_); }

 private:
  // What the thread runs, kept here for the system's start routine.
  Body body_ = nullptr;
  void* context_ = nullptr;
  std::uintptr_t handle_ = 0;
  bool started_ = false;
};

}  // namespace uidlist
