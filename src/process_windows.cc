/*
 * Ends the process through TerminateProcess, which, unlike ExitProcess, does not run the DLLs'
 * detach routines.
 */
#include <windows.h>

#include "process.h"

namespace uidlist {

std::uint64_t current_thread_id() { return ::GetCurrentThreadId(); }

void end_process_now(int status) {
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  ::ExitProcess(static_cast<UINT>(status));  // not reached
}

}  // namespace uidlist
