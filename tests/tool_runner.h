// Runs the built uidlist binary as a child process and captures what it
// does: its output and error streams, and how it ended.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace uidlist::testing {

enum class OutputMode {
  Capture,         // stdout and stderr each to a pipe of its own
  Merged,          // stdout and stderr to one pipe, in the order written
  ClosedStdout,    // descriptor 1 not open at all
  StdoutNoReader,  // stdout a pipe whose reading end is already closed
  StdoutFull,      // stdout on /dev/full
};

struct RunOptions {
  std::string program;                         // empty: the built tool
  std::string working_directory;               // empty: the test's own
  std::vector<std::string> extra_environment;  // NAME=value entries
  OutputMode output = OutputMode::Capture;
  std::optional<unsigned> run_as_uid;  // drop to this uid and gid first
  // Resource limits (RLIMIT_AS, RLIMIT_FSIZE...) set for the tool alone.
  std::vector<std::pair<int, unsigned long long>> limits;
  // POSIX signals the tool is started ignoring, as a shell starts a program
  // with nohup or in the background.
  std::vector<int> ignored_signals;
  // Linux: when not 0, the tool may run on this many processors only (the
  // first of the test's), as `taskset -c` starts it.
  unsigned processors = 0;
};

struct RunOutcome {
  std::string out;  // with Merged, both streams
  std::string err;
  bool exited = false;
  int exit_status = -1;
  int signal = 0;
};

// The processors a run may use (RunOptions::processors), for each run a
// test makes of a case: those the test has, and on Linux one alone too,
// where the run folds the set hash on its reading thread in a loop of its
// own, and two where the test has more, where the reading thread hands the
// uids to one worker thread and no hashing thread runs between them.
std::vector<unsigned> processor_settings();

// "every processor", "one processor" or "2 processors", for a trace.
inline std::string processors_name(unsigned processors) {
  if (processors == 0) return "every processor";
  if (processors == 1) return "one processor";
  return std::to_string(processors) + " processors";
}

// Options for a run in `directory`, with the streams as `output` says.
inline RunOptions in_dir(const std::string& directory,
                         OutputMode output = OutputMode::Capture) {
  RunOptions options;
  options.working_directory = directory;
  options.output = output;
  return options;
}

// `arguments` follow the program name.
RunOutcome run_tool(const std::vector<std::string>& arguments,
                    const RunOptions& options = {});

// Starts the tool with its streams on /dev/null, or its standard output
// on the new file `out_path`, and does not wait for it.
int spawn_tool(const std::vector<std::string>& arguments,
               const RunOptions& options = {},
               const std::string& out_path = "");

std::string tool_path();

#if !defined(_WIN32)
// The error line of a run that the descriptor limit stops (Linux).
inline const std::string kTooManyOpenFilesError =
    "Error: Os { code: 24, kind: Uncategorized, message: \"Too many open "
    "files\" }\n";

// The fewest open descriptors under which the tool, started with
// `options`, reads the up-to-date list `path` to its end: the descriptors
// it inherits count too, and the loader's and an emulator's.
unsigned long long fewest_descriptors_to_read(const std::string& path,
                                              const RunOptions& options);
#endif

// The words that start the tool from a shell: its path, after the emulator
// it runs under in a build for another machine.
std::vector<std::string> tool_command();

}  // namespace uidlist::testing
