// Writing a full buffer to a file on a thread of the run's own, while the
// main thread fills the next one: making the content and copying it into
// the system's cache then take turns on two processors instead of one.
//
// Only for a file whose writes wait for nothing but the machine's own disks
// (FileSystem::writes_stay_on_this_machine). A write to a pipe, a device,
// or a file of a network or user-space file system can wait on another
// program for good, and the main thread must then be in that write itself,
// where an interruption cuts it short.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/file_system.h"
#include "platform/thread.h"
#include "uidlist_types.h"

namespace uidlist {

class WriteBehind {
 public:
  // A writer with its thread running, or nullptr when the system gives no
  // thread or no memory for one: the caller then writes by itself.
  [[nodiscard]] static std::unique_ptr<WriteBehind> create(FileSystem& system,
                                                           FileHandle file);

  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;
  // Waits for the write under way, then ends the thread.
  ~WriteBehind();

  // Starts write_out() of `data`, the bytes at `offset` in the file, which
  // must stay as they are until finish(). Called only once the write
  // started before, if any, has been finished.
  void start(std::string_view data, std::uint64_t offset);

  // Waits for the write started last; its outcome, or success when none
  // was started.
  [[nodiscard]] Status finish();

 private:
  WriteBehind(FileSystem& system, FileHandle file)
      : system_(system), file_(file) {}

  static void serve(void* writer);
  void serve_until_stopped();

  FileSystem& system_;
  const FileHandle file_;

  std::mutex lock_;
  std::condition_variable changed_;
  // Under the lock:
  std::string_view data_;
  std::uint64_t offset_ = 0;
  bool has_data_ = false;
  bool stopping_ = false;
  Status outcome_;

  WorkerThread thread_;  // last: it stops before the rest goes
};

}  // namespace uidlist
