#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include "command_line.h"
#include "windows_text.h"

namespace uidlist {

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

}  // namespace uidlist
