// What the fatal stop needs of the process: the thread's id and an end
// that runs nothing more.
#pragma once

#include <cstdint>

namespace uidlist {

[[nodiscard]] std::uint64_t current_thread_id();

// Ends the process at once with `status`: no cleanup, no core dump.
[[noreturn]] void end_process_now(int status);

}  // namespace uidlist
