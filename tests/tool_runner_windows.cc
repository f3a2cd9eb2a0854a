// The tool runner on Windows: CreateProcessW with pipes for the streams.
#include <windows.h>

#include <cwchar>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tool_runner.h"

namespace uidlist::testing {
namespace {

// Converts UTF-8 to UTF-16 in two calls: the first only measures, the second fills a string of
// that size. The length is passed explicitly, so no terminator is counted and the result holds
// just the text. Empty input measures as 0 and gives an empty string.
std::wstring wide(const std::string& text) {
  const int size = ::MultiByteToWideChar(
      CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                        out.data(), size);
  return out;
}

// One argument quoted the way CommandLineToArgvW reads it back.
std::wstring quoted(const std::wstring& argument) {
  std::wstring out = L"\"";
  // Length of the run of backslashes not yet written. What they turn into depends on the character
  // after the run, so they are held back until it is known.
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only before a quote: there each is doubled and one more escapes the
    // quote, so one backslash and a quote become three and a quote. Before any other character
    // they stay as they are.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  // A run at the end meets the closing quote, so it is doubled without the extra one; otherwise a
  // path ending in a backslash would swallow that quote.
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// The environment block of this process, with `extra` (NAME=value
// entries) set in it.
std::wstring environment_with(const std::vector<std::string>& extra) {
  std::vector<std::wstring> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0';
       entry += std::wcslen(entry) + 1) {
    entries.emplace_back(entry);
  }
  ::FreeEnvironmentStringsW(block);
  for (const std::string& setting : extra) {
    const std::wstring wide_setting = wide(setting);
    // The name keeps its "=", so that setting PATH= does not also remove PATHEXT=. The comparison
    // ignores case, as Windows does for variable names.
    const std::wstring name =
        wide_setting.substr(0, wide_setting.find(L'=') + 1);
    std::erase_if(entries, [&](const std::wstring& entry) {
      return ::_wcsnicmp(entry.c_str(), name.c_str(), name.size()) == 0;
    });
    entries.push_back(wide_setting);
  }
  std::wstring joined;
  // Each entry carries its own terminator, and one more null ends the block.
  for (const std::wstring& entry : entries) joined += entry + L'\0';
  return joined + L'\0';
}

// Reads until every write end of the pipe is closed, then closes `pipe`, which it owns from the
// call on.
void drain(HANDLE pipe, std::string& sink) {
  char buffer[65536];
  DWORD got = 0;
  while (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    sink.append(buffer, got);
  }
  ::CloseHandle(pipe);
}

}  // namespace

// Wine shows the Linux file system as drive Z:.
std::string tool_path() {
  std::string path = UIDLIST_BINARY;
  if (path.starts_with('/')) path = "Z:" + path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

std::vector<std::string> tool_command() { return {tool_path()}; }

std::vector<unsigned> processor_settings() { return {0}; }

RunOutcome run_tool(const std::vector<std::string>& arguments,
                    const RunOptions& options) {
  // Both pipes are created inheritable so that the child can get the write ends. The read ends are
  // then taken out of inheritance, or the child would itself hold a reader of its own output.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read, out_write, err_read, err_write;
  check(::CreatePipe(&out_read, &out_write, &inherit, 0), "CreatePipe");
  check(::CreatePipe(&err_read, &err_write, &inherit, 0), "CreatePipe");
  ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  switch (options.output) {
    case OutputMode::Merged: startup.hStdError = out_write; break;
    case OutputMode::ClosedStdout: startup.hStdOutput = nullptr; break;
    // With its only read end closed before the start, the pipe is already broken when the child
    // writes. The null handle tells the code below to start no reader.
    case OutputMode::StdoutNoReader:
      ::CloseHandle(out_read);
      out_read = nullptr;
      break;
    default: break;
  }

  const std::string program =
      options.program.empty() ? tool_path() : options.program;
  std::wstring command_line = quoted(wide(program));
  for (const std::string& argument : arguments) {
    command_line += L" " + quoted(wide(argument));
  }
  const std::wstring directory = wide(options.working_directory);
  std::wstring environment;
  // Left empty, the block is passed as null and the child inherits this process's environment.
  if (!options.extra_environment.empty()) {
    environment = environment_with(options.extra_environment);
  }
  PROCESS_INFORMATION process{};
  const auto start = [&] {
    return ::CreateProcessW(wide(program).c_str(), command_line.data(), nullptr,
                            nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                            environment.empty() ? nullptr : environment.data(),
                            directory.empty() ? nullptr : directory.c_str(),
                            &startup, &process);
  };
  // Under Wine a start has failed once in many runs while Wine itself was
  // starting up: a failed start is made once more a moment later before the
  // test counts it, and both errors are told.
  if (!start()) {
    // Read at once, since later calls may overwrite the thread's last error.
    const DWORD first_error = ::GetLastError();
    ::Sleep(200);
    const bool started = start();
    const DWORD second_error = started ? 0 : ::GetLastError();
    check(started,
          ("CreateProcessW failed twice, with errors " +
           std::to_string(first_error) + " and " + std::to_string(second_error))
              .c_str());
  }
  ::CloseHandle(out_write);
  ::CloseHandle(err_write);

  RunOutcome outcome;
  std::thread out_reader;
  // The two pipes are drained at the same time: read one after the other, a child filling the
  // second pipe would block while this side still waited for the end of the first. This process's
  // write ends are closed by now, without which neither read would end.
  if (out_read != nullptr) {
    out_reader = std::thread([&] { drain(out_read, outcome.out); });
  }
  drain(err_read, outcome.err);
  // The thread writes into `outcome`, so it must finish before that is returned.
  if (out_reader.joinable()) out_reader.join();
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hProcess);
  ::CloseHandle(process.hThread);
  outcome.exited = true;
  // Codes above the int range turn negative: 0xC0000005 becomes -1073741819.
  outcome.exit_status = static_cast<int>(code);
  return outcome;
}

}  // namespace uidlist::testing
