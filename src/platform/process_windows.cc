#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include "platform/process.h"
#include "platform/windows_text.h"

namespace uidlist {
namespace {

HANDLE handle_of(Stream stream) {
  return ::GetStdHandle(stream == Stream::Out ? STD_OUTPUT_HANDLE
                                              : STD_ERROR_HANDLE);
}

// A real console takes UTF-16, so that every character shows as it is.
StreamWrite write_to_console(HANDLE console, std::string_view bytes) {
  const std::wstring wide = utf8_to_wide(bytes);
  std::wstring_view rest = wide;
  while (!rest.empty()) {
    DWORD written = 0;
    if (!::WriteConsoleW(console, rest.data(), static_cast<DWORD>(rest.size()),
                         &written, nullptr)) {
      return {StreamWrite::Outcome::Failed, static_cast<int>(::GetLastError())};
    }
    if (written == 0) return {StreamWrite::Outcome::WroteZero};
    rest.remove_prefix(written);
  }
  return {StreamWrite::Outcome::Written};
}

}  // namespace

StreamWrite write_to_stream(Stream stream, std::string_view bytes) {
  const HANDLE handle = handle_of(stream);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    return {StreamWrite::Outcome::NoSuchStream};
  }
  DWORD mode = 0;
  if (::GetConsoleMode(handle, &mode)) return write_to_console(handle, bytes);
  // Files and pipes get the bytes as they are: no CR LF translation.
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()),
                     &written, nullptr)) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_INVALID_HANDLE)
        return {StreamWrite::Outcome::NoSuchStream};
      return {StreamWrite::Outcome::Failed, static_cast<int>(code)};
    }
    if (written == 0) return {StreamWrite::Outcome::WroteZero};
    bytes.remove_prefix(written);
  }
  return {StreamWrite::Outcome::Written};
}

namespace {

volatile LONG noted_interruption = 0;
// Held and checked by the main thread only; the run's other threads never
// look at it.
int held_count = 0;

// Runs on a thread of the system's: notes the event and keeps the process
// alive, so that the run stops at its next check. The signal numbers are
// POSIX's, which is how the C runtime names these events too.
BOOL WINAPI note_interruption(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT: ::InterlockedExchange(&noted_interruption, 2); break;
    case CTRL_BREAK_EVENT:
      ::InterlockedExchange(&noted_interruption, 15);
      break;
    case CTRL_CLOSE_EVENT:
      ::InterlockedExchange(&noted_interruption, 15);
      // For a closing console the system ends the process as soon as this
      // returns, or a few seconds after the event at the latest: the
      // handler waits, while the run cleans up and ends the process.
      ::Sleep(INFINITE);
      break;
    default: return FALSE;
  }
  return TRUE;
}

}  // namespace

// Windows hands a process its standard handles, or none; a file opened
// later never takes their place, and a broken pipe or a full disk is an
// error of the write, not a signal.
void prepare_process() { ::SetConsoleCtrlHandler(note_interruption, TRUE); }

int pending_interruption() {
  return held_count > 0 ? 0 : static_cast<int>(noted_interruption);
}

void end_by_interruption(int) {
  constexpr UINT kControlCExit = 0xC000013A;  // how Ctrl-C ends a process
  end_process_now(static_cast<int>(kControlCExit));
}

HeldInterruptions::HeldInterruptions() { ++held_count; }

HeldInterruptions::~HeldInterruptions() { --held_count; }

// The arguments come from the UTF-16 command line, whatever `argv` says,
// so every character survives; an unpaired surrogate is kept as WTF-8 and
// shown in the display form as the bytes that hold it.
std::vector<std::string> command_line_arguments(int, char**) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  for (int i = 1; wide != nullptr && i < count; ++i) {
    arguments.push_back(wide_to_utf8(wide[i]));
  }
  ::LocalFree(wide);
  return arguments;
}

std::uint64_t current_thread_id() { return ::GetCurrentThreadId(); }

void end_process_now(int status) {
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  ::ExitProcess(static_cast<UINT>(status));  // not reached
}

}  // namespace uidlist
