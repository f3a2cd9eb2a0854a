/*
 * Hands one buffer at a time to a worker thread. `has_data_` carries the turn: start() sets it,
 * the thread clears it once the outcome is stored, and finish() waits for that. One condition
 * variable serves both directions, so each wait tests its own predicate under the lock.
 */
#include "write_behind.h"

#include <new>

#include "buffered_writer.h"

namespace uidlist {

std::unique_ptr<WriteBehind> WriteBehind::create(FileSystem& system,
                                                 FileHandle file) {
  std::unique_ptr<WriteBehind> writer(new (std::nothrow)
                                          WriteBehind(system, file));
  if (!writer || !writer->thread_.start(serve, writer.get())) return nullptr;
  return writer;
}

WriteBehind::~WriteBehind() {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void WriteBehind::start(std::string_view data, std::uint64_t offset) {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    data_ = data;
    offset_ = offset;
    has_data_ = true;
  }
  changed_.notify_all();
}

Status WriteBehind::finish() {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait(hold, [this] { return !has_data_; });
  Status outcome = outcome_;
  // Taking the outcome resets it, so an error is reported once and a finish() with no new start()
  // gives success.
  outcome_ = {};
  return outcome;
}

void WriteBehind::serve(void* writer) {
  static_cast<WriteBehind*>(writer)->serve_until_stopped();
}

// The write under way is finished before a stop is heeded: the buffer is
// the main thread's again only once the thread has let go of it.
void WriteBehind::serve_until_stopped() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    changed_.wait(hold, [this] { return has_data_ || stopping_; });
    // Data is looked at before the stop, so a write handed over just before destruction is still
    // carried out.
    if (!has_data_) return;
    const std::string_view data = data_;
    const std::uint64_t offset = offset_;
    // The lock is released for the slow write; `has_data_` stays true meanwhile, which keeps
    // finish() waiting.
    hold.unlock();
    Status written = write_out(system_, file_, data, offset);
    hold.lock();
    outcome_ = std::move(written);
    has_data_ = false;
    changed_.notify_all();
  }
}

}  // namespace uidlist
