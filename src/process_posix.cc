/*
 * Asks Linux for the thread's id; _exit skips atexit handlers and stdio flushing.
 */
#include <unistd.h>

#include "process.h"

namespace uidlist {

std::uint64_t current_thread_id() {
  return static_cast<std::uint64_t>(::gettid());
}

void end_process_now(int status) { ::_exit(status); }

}  // namespace uidlist
