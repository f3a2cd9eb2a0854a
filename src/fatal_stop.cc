#include "fatal_stop.h"

#include <string>

#include "platform/process.h"

namespace uidlist {

void fatal_stop(std::string_view message_line,
                const std::source_location& where) {
  std::string diagnostic = "\nthread 'main' (";
  diagnostic += std::to_string(current_thread_id());
  diagnostic += ") stopped at ";
  diagnostic += where.file_name();
  diagnostic += ':';
  diagnostic += std::to_string(where.line());
  diagnostic += ':';
  diagnostic += std::to_string(where.column());
  diagnostic += ":\n";
  diagnostic += message_line;
  diagnostic +=
      "\nnote: for a backtrace, run the tool under gdb with "
      "'break uidlist::fatal_stop'\n";
  // Nothing more can be reported if this fails.
  static_cast<void>(write_to_stream(Stream::Err, diagnostic));
  end_process_now(kFatalStopStatus);
}

}  // namespace uidlist
