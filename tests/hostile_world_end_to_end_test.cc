// End-to-end tests of the rewrite in a hostile world: signals at any
// moment, resource limits, access lists and extended attributes, long
// names, mounts, deep links and slow readers. Whatever happens, the list is
// the complete old or the complete new one, with everything it had, and
// nothing is left beside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fault_injection.h"
#include "list_fixtures.h"
#include "process_io.h"
#include "temp_dir.h"
#include "tool_runner.h"

namespace uidlist::testing {
namespace {

namespace fs = std::filesystem;

using fixtures::kHashA;
using fixtures::kRewritten;
using fixtures::kStale;
using fixtures::kUidA;
using fixtures::kZero;

std::string changed_output(const std::string& shown_path) {
  return "Hash has changed, bumping version\nSuccessfully updated: \"" +
         shown_path + "\"\n";
}

// A million uids; under an emulator, ThreadSanitizer or coverage counters,
// where a run takes ten times as long or more, the build gives a smaller
// number.
#if defined(UIDLIST_KILL_TEST_UIDS)
constexpr int kBigListUids = UIDLIST_KILL_TEST_UIDS;
#else
constexpr int kBigListUids = 1000000;
#endif

// A stale list of many random uids, and what the tool rewrites it to.
struct BigList {
  std::string stale;
  std::string rewritten;
};

// `stale` and what the tool rewrites it to.
BigList rewritten_by_the_tool(const std::string& stale) {
  TempDir dir;
  write_file(dir.file("list.txt"), stale);
  if (run_tool({"list.txt"}, in_dir(dir.path().string())).exit_status != 0) {
    throw std::runtime_error("the reference rewrite failed");
  }
  return {stale, read_file(dir.file("list.txt"))};
}

const BigList& big_list() {
  static const BigList list =
      rewritten_by_the_tool(fixtures::big_stale_list(kBigListUids));
  return list;
}

std::string shell_output(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  std::array<char, 4096> buffer;
  std::size_t got;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
    output.append(buffer.data(), got);
  }
  ::pclose(pipe);
  return output;
}

bool have_command(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Everything a file has besides its content: type and mode, owner and
// group, and every extended attribute (access lists among them).
std::string metadata_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return "missing";
  return std::to_string(info.st_mode) + " " + std::to_string(info.st_uid) +
         ":" + std::to_string(info.st_gid) + "\n" +
         shell_output("getfattr --absolute-names -d -m - -e hex '" + path +
                      "' 2>/dev/null");
}

// The signals of a fault of a process's own instructions.
const std::vector<int> kFaultSignals = {SIGSEGV, SIGBUS,  SIGILL,
                                        SIGFPE,  SIGTRAP, SIGSYS};

// Every signal whose default action ends the process and that a program
// can catch; SIGPIPE and SIGXFSZ are left out, since the tool ignores them
// so that a closed pipe or the file size limit is an error of the write.
// The fault signals are among them: sent by another process, each is an
// interruption like SIGTERM.
std::vector<int> catchable_terminating_signals() {
  std::vector<int> signals = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT,     SIGUSR1,
                              SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,     SIGIO,
                              SIGXCPU, SIGABRT, SIGRTMIN,  SIGRTMIN + 5};
  signals.insert(signals.end(), kFaultSignals.begin(), kFaultSignals.end());
#if !defined(UIDLIST_TOOL_EMULATOR)
  // qemu's user-mode emulator has no signal of its own machine left for
  // the last two real-time signals: it cannot send them.
  signals.push_back(SIGRTMAX);
#endif
#if defined(SIGPWR)
  signals.push_back(SIGPWR);
#endif
#if defined(SIGSTKFLT)
  signals.push_back(SIGSTKFLT);
#endif
  return signals;
}

std::string name_of(int signal) {
  if (signal >= SIGRTMIN && signal <= SIGRTMAX) {
    return "SIGRTMIN+" + std::to_string(signal - SIGRTMIN);
  }
  return std::string("SIG") + sigabbrev_np(signal);
}

// Options for a run in `dir` whose end by a signal such as SIGQUIT leaves
// no core file beside the list.
RunOptions without_core_file(const TempDir& dir) {
  RunOptions options = in_dir(dir.path().string());
  options.limits = {{RLIMIT_CORE, 0}};
  return options;
}

RunOutcome outcome_of_status(int status) {
  RunOutcome outcome;
  outcome.exited = WIFEXITED(status);
  if (outcome.exited) outcome.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  return outcome;
}

// Runs the tool on the big list and sends it `signal` after `delay`.
RunOutcome interrupted_run(const TempDir& dir, int signal,
                           std::chrono::microseconds delay) {
  const pid_t child = spawn_tool({"list.txt"}, without_core_file(dir));
  std::this_thread::sleep_for(delay);
  ::kill(child, signal);
  int status = 0;
  ::waitpid(child, &status, 0);
  return outcome_of_status(status);
}

// A thread the system does not give (a limit on threads or memory
// reached) leaves pass 1 to the threads it has: on three processors the
// hashing thread refused (then two threads), or the worker refused once
// the hashing thread runs (which must then end: one thread), and on two
// the worker refused. Each run says and writes what a run with every
// thread says and writes; the trace shows the calls the run made, so that
// the refused one is the one meant.
TEST(HostileWorld, AThreadTheSystemRefusesLeavesPassOneToTheOthers) {
  if (kFaultInjectionShim.empty()) GTEST_SKIP() << kNoFaultInjection;
  const BigList& list = big_list();
  struct Case {
    unsigned processors;
    int refused;  // the call of pthread_create that fails
    int calls;    // the calls a run makes
  };
  for (const Case& c : {Case{3, 1, 2}, Case{3, 2, 2}, Case{2, 1, 1}}) {
    cpu_set_t mine;
    ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
    if (CPU_COUNT(&mine) < static_cast<int>(c.processors)) continue;
    SCOPED_TRACE(std::to_string(c.processors) + " processors, call " +
                 std::to_string(c.refused) + " refused");
    for (const bool stale : {true, false}) {
      TempDir dir;
      write_file(dir.file("list.txt"), stale ? list.stale : list.rewritten);
      RunOptions options =
          with_fault(dir, "thread:" + std::to_string(c.refused) + ":11",
                     dir.file("trace"));
      options.processors = c.processors;
      const RunOutcome outcome = run_tool({"list.txt"}, options);
      EXPECT_EQ(outcome.out, stale ? "Hash has changed, bumping version\n"
                                     "Successfully updated: \"list.txt\"\n"
                                   : "No changes detected: \"list.txt\"\n");
      EXPECT_EQ(outcome.err, "");
      EXPECT_EQ(outcome.exit_status, 0);
      EXPECT_TRUE(read_file(dir.file("list.txt")) == list.rewritten);
      std::istringstream trace(read_file(dir.file("trace")));
      int threads = 0;
      for (std::string op; std::getline(trace, op);) threads += op == "thread";
      EXPECT_EQ(threads, c.calls);
    }
  }
}

// Every catchable terminating signal, and SIGKILL, at moments across a
// rewrite, of a list replaced by a rename or (`hard_linked`) of a list with
// a second name, rewritten in place: the list is the old or the new one,
// never a torn one; nothing is left beside it; a run that was stopped ends
// by the signal it got. Only SIGKILL (or a power loss) can cut a rewrite
// in place short, so it is sent to the renaming runs alone. SIGINT,
// SIGTERM, SIGHUP and SIGKILL come at moments across the whole run; every
// other signal is caught the same way, and comes mid-way.
void expect_signals_at_any_moment_to_leave_a_whole_list(bool hard_linked) {
  const BigList& list = big_list();
  TempDir timing;
  write_file(timing.file("list.txt"), list.stale);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(run_tool({"list.txt"}, in_dir(timing.path().string())).exit_status,
            0);
  const auto full_run = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);

  std::vector<int> signals = catchable_terminating_signals();
  signals.push_back(SIGKILL);
  int stopped = 0, finished = 0;
  for (const int signal : signals) {
    if (hard_linked && signal == SIGKILL) continue;
    const bool across_the_run = signal == SIGINT || signal == SIGTERM ||
                                signal == SIGHUP || signal == SIGKILL;
    const std::vector<int> moments =
        across_the_run ? std::vector<int>{5, 25, 50, 75, 95, 120}
                       : std::vector<int>{50};
    for (const int percent : moments) {
      SCOPED_TRACE(std::string(hard_linked ? "in place, " : "renamed, ") +
                   name_of(signal) + " at " + std::to_string(percent) + "%");
      TempDir dir;
      write_file(dir.file("list.txt"), list.stale);
      std::vector<std::string> names{"list.txt"};
      if (hard_linked) {
        fs::create_hard_link(dir.path() / "list.txt", dir.path() / "other.txt");
        names.push_back("other.txt");
      }
      const RunOutcome outcome =
          interrupted_run(dir, signal, full_run * percent / 100);
      if (outcome.exited) {
        EXPECT_EQ(outcome.exit_status, 0);
        ++finished;
      } else {
        EXPECT_EQ(outcome.signal, signal);
        ++stopped;
      }
      const std::string now = read_file(dir.file("list.txt"));
      EXPECT_TRUE(now == list.stale || now == list.rewritten);
      if (outcome.exited) {
        EXPECT_TRUE(now == list.rewritten);
      }
      std::vector<std::string> found = names_in(dir.path());
      // SIGKILL between the naming of the complete new file and its
      // rename over the list (a few microseconds) leaves that file under
      // its hidden name, as the guarantees say; nothing else may be left.
      if (signal == SIGKILL && found.size() == names.size() + 1) {
        const auto hidden = std::find_if(
            found.begin(), found.end(), [](const std::string& name) {
              return std::regex_match(
                  name, std::regex(R"(\.list\.txt\.[0-9a-f]{16}\.tmp)"));
            });
        if (hidden != found.end()) {
          EXPECT_TRUE(now == list.stale);
          EXPECT_TRUE(read_file(dir.file(*hidden)) == list.rewritten);
          found.erase(hidden);
        }
      }
      EXPECT_EQ(found, names);
    }
  }
  std::printf("signals: %d runs stopped, %d finished first\n", stopped,
              finished);
  EXPECT_GT(stopped, 0);
}

// Each way on its own, so that the two run side by side.
TEST(HostileWorld, SignalsAtAnyMomentLeaveTheOldOrTheNewListAndNothingElse) {
  expect_signals_at_any_moment_to_leave_a_whole_list(false);
}

TEST(HostileWorld, SignalsAtAnyMomentOfACopyInPlaceLeaveTheOldOrTheNewList) {
  expect_signals_at_any_moment_to_leave_a_whole_list(true);
}

// A list of a hundred thousand uids with CRLF line ends, which the
// rewrite makes LF ends: the new list is shorter, and a copy in place ends
// by cutting the list short. At 3.4 MB, the copy takes several writes.
const BigList& crlf_list() {
  static const BigList list = [] {
    std::string stale;
    for (const char c : fixtures::big_stale_list(100000)) {
      if (c == '\n') stale += '\r';
      stale += c;
    }
    return rewritten_by_the_tool(stale);
  }();
  return list;
}

// A signal that comes while a list with a second name is being overwritten
// in place waits until the copy is complete, the list cut to its new
// length: then the run ends by it, and both names hold the whole new list.
// It is sent at the copy's second write and cuts that write short, as it
// would on a file system whose writes wait (a user-space or a network
// one). The fault signals, sent by another process, are among them.
TEST(HostileWorld, EverySignalDuringTheCopyInPlaceWaitsForTheCopyToEnd) {
  if (kFaultInjectionShim.empty()) GTEST_SKIP() << kNoFaultInjection;
  const BigList& list = crlf_list();
  ASSERT_LT(list.rewritten.size(), list.stale.size());
  for (const int signal : catchable_terminating_signals()) {
    SCOPED_TRACE(name_of(signal));
    TempDir dir;
    write_file(dir.file("list.txt"), list.stale);
    fs::create_hard_link(dir.path() / "list.txt", dir.path() / "other.txt");
    RunOptions options =
        with_fault(dir, "pwrite:2:signal=" + std::to_string(signal));
    options.limits = {{RLIMIT_CORE, 0}};
    const RunOutcome outcome = run_tool({"list.txt"}, options);
    EXPECT_FALSE(outcome.exited) << "exit status " << outcome.exit_status;
    EXPECT_EQ(outcome.signal, signal);
    const std::string now = read_file(dir.file("list.txt"));
    EXPECT_TRUE(now == list.rewritten)
        << (now == list.stale ? "the old list" : "neither old nor new");
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"list.txt", "other.txt"}));
  }
}

// A fault of the tool's own instructions is no interruption: it ends the
// run at once, by the action the process had for it before (under
// AddressSanitizer, the sanitizer's report), as it would have without the
// tool's handler. The fault comes inside the one write of the new list, on
// the run's own thread. A trap, after which the instruction would go on,
// ends it too. A run caught in a loop of faults is stopped by its limit of
// processor time.
TEST(HostileWorld, AFaultOfTheToolsOwnEndsItByItsDefaultAction) {
  if (kFaultInjectionShim.empty()) GTEST_SKIP() << kNoFaultInjection;
  const std::pair<const char*, int> faults[] = {{"fault", SIGSEGV},
                                                {"trap", SIGTRAP}};
  for (const auto& [action, signal] : faults) {
    SCOPED_TRACE(action);
    TempDir dir;
    write_file(dir.file("list.txt"), kStale);
    RunOptions options = with_fault(dir, std::string("write:1:") + action);
    options.limits = {{RLIMIT_CORE, 0}, {RLIMIT_CPU, 10}};
    const RunOutcome outcome = run_tool({"list.txt"}, options);
#if defined(__SANITIZE_ADDRESS__)
    if (signal == SIGSEGV) {
      EXPECT_TRUE(outcome.exited);
      EXPECT_NE(outcome.err.find("ERROR: AddressSanitizer: SEGV on unknown "
                                 "address 0x000000000000"),
                std::string::npos)
          << outcome.err;
    } else {
      EXPECT_EQ(outcome.signal, signal);
    }
#else
    EXPECT_FALSE(outcome.exited) << "exit status " << outcome.exit_status;
    EXPECT_EQ(outcome.signal, signal);
    EXPECT_EQ(outcome.err, "");
#endif
    EXPECT_EQ(outcome.out, "Hash has changed, bumping version\n");
    EXPECT_EQ(read_file(dir.file("list.txt")), kStale);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"list.txt"});
  }
}

// Where the new list has a name from the start (its directory takes no
// unnamed file), an end of the run while it is written removes that name:
// an interruption, a fault signal sent by another process, and
// std::terminate, which runs no destructor. The list is as it was.
TEST(HostileWorld, AnEndWhileANamedNewListIsWrittenLeavesNoName) {
  if (kFaultInjectionShim.empty()) GTEST_SKIP() << kNoFaultInjection;
  const std::string stale = fixtures::big_stale_list(100000);
  struct End {
    std::string action;  // at the first write of the new list
    int signal;          // 0: no signal, the "Error: " line below
    std::string err;
  };
  const End ends[] = {
      {"signal=" + std::to_string(SIGTERM), SIGTERM, ""},
      {"signal=" + std::to_string(SIGSEGV), SIGSEGV, ""},
      {"signal=" + std::to_string(SIGBUS), SIGBUS, ""},
      {"terminate", 0, "Error: Kind(OutOfMemory)\n"},
  };
  for (const End& end : ends) {
    SCOPED_TRACE(end.action);
    TempDir dir;
    write_file(dir.file("list.txt"), stale);
    RunOptions options =
        with_fault(dir, "unnamed:*:" + std::to_string(EOPNOTSUPP) +
                            ",write:1:" + end.action);
    options.limits = {{RLIMIT_CORE, 0}};
    const RunOutcome outcome = run_tool({"list.txt"}, options);
    EXPECT_EQ(outcome.out, "Hash has changed, bumping version\n");
    EXPECT_EQ(outcome.err, end.err);
    if (end.signal != 0) {
      EXPECT_FALSE(outcome.exited) << "exit status " << outcome.exit_status;
      EXPECT_EQ(outcome.signal, end.signal);
    } else {
      EXPECT_EQ(outcome.exit_status, 1);
    }
    EXPECT_TRUE(read_file(dir.file("list.txt")) == stale);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"list.txt"});
  }
}

// A signal the parent made the tool ignore stays ignored: every one of
// them, sent again and again throughout a rewrite by a rename and one in
// place, changes nothing of the run.
TEST(HostileWorld, SignalsTheParentIgnoredStayIgnored) {
  const BigList& list = big_list();
  std::vector<int> signals = catchable_terminating_signals();
#if defined(UIDLIST_TOOL_EMULATOR)
  // qemu's user-mode emulator takes an ignored fault signal for a fault of
  // the program it runs, whoever sent it, and ends it.
  std::erase_if(signals, [](int signal) {
    return std::ranges::find(kFaultSignals, signal) != kFaultSignals.end();
  });
#elif defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer sets its own handler for these as the tool starts,
  // over the parent's ignoring them.
  std::erase_if(signals, [](int signal) {
    return signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE;
  });
#endif
  for (const bool hard_linked : {false, true}) {
    SCOPED_TRACE(hard_linked ? "in place" : "renamed");
    TempDir dir;
    write_file(dir.file("list.txt"), list.stale);
    std::vector<std::string> names{"list.txt", "out.txt"};
    if (hard_linked) {
      fs::create_hard_link(dir.path() / "list.txt", dir.path() / "other.txt");
      names.insert(names.begin() + 1, "other.txt");
    }
    RunOptions options = without_core_file(dir);
    options.output = OutputMode::Merged;
    options.ignored_signals = signals;
    const pid_t child = spawn_tool({"list.txt"}, options, dir.file("out.txt"));
    // A signal sent before the exec could reach the child before it is made
    // to ignore it: they come once the tool has printed its first line.
    int status = 0;
    bool ended = false;
    while (!ended && fs::file_size(dir.file("out.txt")) == 0) {
      ended = ::waitpid(child, &status, WNOHANG) != 0;
    }
    int sent = 0;
    while (!ended && ::waitpid(child, &status, WNOHANG) == 0) {
      ::kill(child, signals[sent++ % signals.size()]);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const RunOutcome outcome = outcome_of_status(status);
    EXPECT_TRUE(outcome.exited) << "signal " << outcome.signal;
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_GT(sent, 0);
    std::printf("ignored signals: %d sent\n", sent);
    EXPECT_EQ(read_file(dir.file("out.txt")), changed_output("list.txt"));
    EXPECT_TRUE(read_file(dir.file("list.txt")) == list.rewritten);
    EXPECT_EQ(names_in(dir.path()), names);
  }
}

// An interruption while the list is read stops the run at the next read,
// though the system never cuts a read of a regular file short: the run
// ends by the signal and reports nothing on the list. The signal is sent
// once the tool has read part of the list, seen in /proc.
TEST(HostileWorld, AnInterruptionDuringTheReadingStopsIt) {
  const std::string& list = big_list().rewritten;  // unchanged: read once
  const auto size = static_cast<long long>(list.size());
  for (int attempt = 0; attempt < 20; ++attempt) {
    TempDir dir;
    write_file(dir.file("list.txt"), list);
    const pid_t child = spawn_tool({"list.txt"}, in_dir(dir.path().string()),
                                   dir.file("out.txt"));
    long long read_so_far = 0;
    while (read_so_far >= 0 && read_so_far < size / 8) {
      read_so_far = io_count(child, "rchar");
    }
    const bool in_the_reading = read_so_far >= 0 && read_so_far < size / 2;
    ::kill(child, SIGINT);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!in_the_reading) continue;  // too late to tell: try again
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_EQ(read_file(dir.file("out.txt")), "");
    EXPECT_EQ(read_file(dir.file("list.txt")), list);
    return;
  }
  FAIL() << "never caught the tool in the middle of its reading";
}

// The sanitizers need more address space than any such limit leaves, and
// under an emulator the limit would be the emulator's.
#if !defined(__SANITIZE_ADDRESS__) && !defined(UIDLIST_TOOL_EMULATOR)
// Address space limits across the range where a run starts to fit: every
// run ends with exit 0 or an error line, never by a signal of its own, and
// leaves the old or the new list and nothing else.
TEST(HostileWorld, AnAddressSpaceLimitEndsARunWithAnErrorAtWorst) {
  const BigList& list = big_list();
  TempDir probe;
  write_file(probe.file("list.txt"), kRewritten);
  // The smallest limit, in MiB, under which the tool starts at all.
  unsigned long long start_mib = 1;
  for (; start_mib < 256; ++start_mib) {
    RunOptions options = in_dir(probe.path().string());
    options.limits = {{RLIMIT_AS, start_mib << 20}};
    if (run_tool({"list.txt"}, options).exit_status == 0) break;
  }
  ASSERT_LT(start_mib, 256u);
  const std::regex out_of_memory(
      R"(Error: (Kind\(OutOfMemory\)|Os \{ code: 12, kind: OutOfMemory, [^\n]*)\n)");
  int failed = 0, succeeded = 0;
  for (const bool hard_linked : {false, true})
    for (unsigned long long mib = start_mib; mib < start_mib + 96; mib += 4) {
      SCOPED_TRACE(std::to_string(mib) + " MiB" +
                   (hard_linked ? ", in place" : ""));
      TempDir dir;
      write_file(dir.file("list.txt"), list.stale);
      if (hard_linked) {
        fs::create_hard_link(dir.path() / "list.txt", dir.path() / "other.txt");
      }
      RunOptions options = in_dir(dir.path().string());
      options.limits = {{RLIMIT_AS, mib << 20}};
      const RunOutcome outcome = run_tool({"list.txt"}, options);
      ASSERT_TRUE(outcome.exited) << "signal " << outcome.signal;
      const std::string now = read_file(dir.file("list.txt"));
      if (outcome.exit_status == 0) {
        EXPECT_TRUE(now == list.rewritten);
        ++succeeded;
      } else {
        EXPECT_EQ(outcome.exit_status, 1);
        EXPECT_TRUE(std::regex_match(outcome.err, out_of_memory))
            << outcome.err;
        EXPECT_TRUE(now == list.stale);
        ++failed;
      }
      EXPECT_EQ(names_in(dir.path()).size(), hard_linked ? 2u : 1u);
    }
  std::printf("address space: %d runs failed, %d succeeded\n", failed,
              succeeded);
  EXPECT_GT(succeeded, 0);
}
#endif

// A file size limit below the list's size: the rewrite fails with the
// system's error before it writes anything, whether it would rename or
// write in place.
TEST(HostileWorld, AFileSizeLimitBelowTheListFailsWithFileTooLarge) {
  const BigList& list = big_list();
  for (const bool hard_linked : {false, true}) {
    SCOPED_TRACE(hard_linked ? "in place" : "renamed");
    TempDir dir;
    write_file(dir.file("list.txt"), list.stale);
    if (hard_linked) {
      fs::create_hard_link(dir.path() / "list.txt", dir.path() / "other.txt");
    }
    RunOptions options = in_dir(dir.path().string());
    options.limits = {{RLIMIT_FSIZE, list.stale.size() / 2}};
    const RunOutcome outcome = run_tool({"list.txt"}, options);
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.err,
              "Error: Os { code: 27, kind: FileTooLarge, message: \"File too "
              "large\" }\n");
    EXPECT_TRUE(read_file(dir.file("list.txt")) == list.stale);
    EXPECT_EQ(names_in(dir.path()).size(), hard_linked ? 2u : 1u);
  }
}

// Few descriptors left, wherever the run runs out of them: it fails with
// the list as it was, or succeeds. Once the new list is in place, making it
// durable takes no descriptor more (the directory that cannot be opened to
// be synced is synced through the new list's file system).
TEST(HostileWorld, ARunShortOfDescriptorsFailsWithTheListAsItWasOrSucceeds) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own checks need descriptors (a pipe)";
#elif defined(UIDLIST_COVERAGE)
  GTEST_SKIP() << "the coverage counts are written out through descriptors";
#endif
  TempDir probe;
  write_file(probe.file("list.txt"), kRewritten);
  const unsigned long long fewest =
      fewest_descriptors_to_read("list.txt", in_dir(probe.path().string()));
  int failed = 0, succeeded = 0;
  for (unsigned long long limit = fewest; limit <= fewest + 8; ++limit) {
    SCOPED_TRACE(std::to_string(limit) + " descriptors");
    TempDir dir;
    write_file(dir.file("list.txt"), kStale);
    RunOptions options = in_dir(dir.path().string());
    options.limits = {{RLIMIT_NOFILE, limit}};
    const RunOutcome outcome = run_tool({"list.txt"}, options);
    ASSERT_TRUE(outcome.exited) << "signal " << outcome.signal;
    if (outcome.exit_status == 0) {
      EXPECT_EQ(outcome.err, "");
      EXPECT_EQ(read_file(dir.file("list.txt")), kRewritten);
      ++succeeded;
    } else {
      EXPECT_EQ(outcome.exit_status, 1);
      EXPECT_EQ(outcome.err, kTooManyOpenFilesError);
      EXPECT_EQ(read_file(dir.file("list.txt")), kStale);
      ++failed;
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"list.txt"});
  }
  EXPECT_GT(failed, 0);
  EXPECT_GT(succeeded, 0);
}

// Makes `levels` directories of 200-byte names below `top`, one inside the
// other, with calls relative to a directory handle, since their whole path
// is longer than a path may be. Gives the relative path.
std::string make_deep_directories(int top, int levels, char letter) {
  std::string relative;
  int at = ::dup(top);
  for (int i = 0; i < levels; ++i) {
    const std::string name(200, letter);
    ::mkdirat(at, name.c_str(), 0755);
    const int next = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY);
    ::close(at);
    at = next;
    relative += (relative.empty() ? "" : "/") + name;
  }
  ::close(at);
  return relative;
}

struct MetadataCase {
  std::string name;
  std::string list_name;
  std::string setup;  // shell commands run in the list's directory first
  bool needs_root = false;
};

// A rewrite keeps everything the list had: mode, owner, access list (or
// its lack), extended attributes, its link; whatever its name's length.
TEST(HostileWorld, ARewriteKeepsEverythingTheListHad) {
  if (!have_command("setfacl") || !have_command("getfattr")) {
    GTEST_SKIP() << "needs the acl and attr tools";
  }
  const MetadataCase cases[] = {
      {"default access list on the directory, none on the list", "list.txt",
       "chmod 0640 list.txt && setfacl -d -m u:nobody:rwx ."},
      {"an access list of its own", "list.txt",
       "setfacl -m u:nobody:r,g:nogroup:rw list.txt"},
      {"a user extended attribute", "list.txt",
       "setfattr -n user.xdg.origin.url -v https://example.org/l list.txt"},
      {"a name of 233 bytes", std::string(233, 'n'), ""},
      {"a name of 234 bytes", std::string(234, 'n'), ""},
      {"a name of 255 bytes", std::string(255, 'n'), ""},
      {"another owner", "list.txt", "chown nobody:nogroup list.txt", true},
  };
  for (const MetadataCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    TempDir dir;
    const std::string path = dir.file(c.list_name);
    write_file(path, kStale);
    ASSERT_EQ(std::system(("cd '" + dir.path().string() + "' && " +
                           (c.setup.empty() ? "true" : c.setup))
                              .c_str()),
              0);
    const std::string before = metadata_of(path);
    const RunOutcome outcome =
        run_tool({c.list_name}, in_dir(dir.path().string()));
    EXPECT_EQ(outcome.out, changed_output(c.list_name));
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(read_file(path), kRewritten);
    EXPECT_EQ(metadata_of(path), before);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{c.list_name});
  }
}

// A user extended attribute does not make the rewrite one in place: the
// list is still replaced whole, by a rename.
TEST(HostileWorld, AnExtendedAttributeKeepsTheRewriteAtomic) {
  if (!have_command("setfattr")) GTEST_SKIP() << "needs the attr tools";
  TempDir dir;
  const std::string path = dir.file("list.txt");
  write_file(path, kStale);
  ASSERT_EQ(
      std::system(
          ("setfattr -n user.xdg.origin.url -v x '" + path + "'").c_str()),
      0);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_EQ(run_tool({"list.txt"}, in_dir(dir.path().string())).exit_status, 0);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
}

// A list reached through links whose whole path is longer than a path may
// be: the links are kept and the file they lead to is rewritten.
TEST(HostileWorld, LinksToAPathLongerThanAPathMayBeAreKept) {
  TempDir dir;
  const int top = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY);
  ASSERT_GE(top, 0);
  const std::string first = make_deep_directories(top, 11, 'a');
  const int middle = ::openat(top, first.c_str(), O_PATH | O_DIRECTORY);
  ASSERT_GE(middle, 0);
  const std::string second = make_deep_directories(middle, 11, 'b');
  ASSERT_EQ(::symlinkat((second + "/list.txt").c_str(), middle, "hop"), 0);
  ASSERT_EQ(::symlinkat((first + "/hop").c_str(), top, "list.txt"), 0);
  const int deepest = ::openat(middle, second.c_str(), O_PATH | O_DIRECTORY);
  ASSERT_GE(deepest, 0);
  const int fd = ::openat(deepest, "list.txt", O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(::write(fd, kStale.data(), kStale.size()),
            static_cast<ssize_t>(kStale.size()));
  ::close(fd);
  ASSERT_GT(dir.path().string().size() + first.size() + second.size(),
            static_cast<std::size_t>(PATH_MAX));

  const RunOutcome outcome =
      run_tool({"list.txt"}, in_dir(dir.path().string()));
  EXPECT_EQ(outcome.out, changed_output("list.txt"));
  EXPECT_EQ(outcome.err, "");
  EXPECT_TRUE(fs::is_symlink(dir.path() / "list.txt"));
  EXPECT_EQ(read_file(dir.file("list.txt")), kRewritten);
  char target[PATH_MAX];
  const ssize_t length = ::readlinkat(middle, "hop", target, sizeof target);
  EXPECT_EQ(std::string(target,
                        static_cast<std::size_t>(std::max<ssize_t>(length, 0))),
            second + "/list.txt");
  ::close(deepest);
  ::close(middle);
  ::close(top);
}

// A file bind-mounted over the list, as containers mount files: a rename
// cannot replace a mount point, so the list is rewritten in place.
TEST(HostileWorld, ABindMountedListIsRewrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  TempDir dir;
  const std::string source = dir.file("source.txt");
  const std::string path = dir.file("list.txt");
  write_file(source, kStale);
  write_file(path, "");
  if (::mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "cannot bind-mount here: " << std::strerror(errno);
  }
  const RunOutcome outcome =
      run_tool({"list.txt"}, in_dir(dir.path().string()));
  const std::string through_mount = read_file(path);
  ::umount(path.c_str());
  EXPECT_EQ(outcome.out, changed_output("list.txt"));
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(through_mount, kRewritten);
  EXPECT_EQ(read_file(source), kRewritten);
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"list.txt", "source.txt"}));
}

// A FIFO whose reader is alive but slower than the tool gets the whole
// rewritten list: the writes wait for it. On one processor as on several,
// where pass 1 keeps the uids of a list it cannot read twice in a form of
// its own.
TEST(HostileWorld, ASlowReaderOfAFifoGetsTheWholeList) {
  const BigList& list = big_list();
  for (const unsigned processors : processor_settings()) {
    SCOPED_TRACE(processors_name(processors));
    TempDir dir;
    const std::string fifo = dir.file("list.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string received = dir.file("received.txt");
    const std::string printed = dir.file("out.txt");
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t feeder = feed_fifo(fifo, list.stale);
    const pid_t reader = ::fork();
    if (reader == 0) {
      // Opens at once, so the tool finds a reader when it writes, but reads
      // only once told that the tool has read everything, and then slowly,
      // to the end of what the tool wrote. Until the tool opens its writing
      // end the FIFO has no writer and a read finds its end: that is read
      // again, not taken for the end.
      const int fd = ::open(fifo.c_str(), O_RDONLY);
      const int out = ::open(received.c_str(), O_WRONLY | O_CREAT, 0600);
      char buffer[16384];
      if (::read(go[0], buffer, 1) != 1) ::_exit(1);
      std::size_t total = 0;
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::chrono::steady_clock::now() < deadline) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) ::_exit(1);
        if (got == 0 && total > 0) break;
        if (::write(out, buffer, static_cast<std::size_t>(got)) != got) {
          ::_exit(1);
        }
        total += static_cast<std::size_t>(got);
        std::this_thread::sleep_for(
            std::chrono::microseconds(got > 0 ? 50 : 2000));
      }
      ::_exit(0);
    }
    ::close(go[0]);
    RunOptions options = in_dir(dir.path().string());
    options.processors = processors;
    const pid_t child = spawn_tool({"list.fifo"}, options, printed);
    // The tool prints its first line once it has read the whole list.
    int status = 0;
    bool ended = false;
    while (!ended && fs::file_size(printed) == 0) {
      ended = ::waitpid(child, &status, WNOHANG) != 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    if (!ended) ::waitpid(child, &status, 0);
    int ignored = 0;
    ::waitpid(feeder, &ignored, 0);
    ::waitpid(reader, &ignored, 0);
    const RunOutcome outcome = outcome_of_status(status);
    EXPECT_EQ(read_file(printed), changed_output("list.fifo"));
    EXPECT_EQ(outcome.exit_status, 0);
    const std::string got = read_file(received);
    EXPECT_TRUE(got == list.rewritten)
        << got.size() << " bytes of " << list.rewritten.size();
  }
}

// A signal that comes while the tool waits for a FIFO's reader to take the
// rest of a write cuts that write short, with part of it written: the run
// must still stop, and end by the signal, instead of waiting for a reader
// that never reads.
TEST(HostileWorld, AnInterruptionWhileAFifoReaderStallsEndsTheRun) {
  TempDir dir;
  const std::string fifo = dir.file("list.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // More than a pipe holds, so the tool's write waits with part of it in.
  const std::string stale = fixtures::big_stale_list(20000);
  const pid_t feeder = feed_fifo(fifo, stale);
  const pid_t reader = ::fork();
  if (reader == 0) {
    // Opens, so the tool finds a reader, and never reads.
    const int fd = ::open(fifo.c_str(), O_RDONLY);
    static_cast<void>(fd);
    ::pause();
    ::_exit(0);
  }
  const pid_t child = spawn_tool({"list.fifo"}, in_dir(dir.path().string()));
  int status = 0;
  ::waitpid(feeder, &status, 0);
  // The tool has read the list by now and waits in its write.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(child, SIGTERM);
  pid_t ended = 0;
  for (int tries = 0; tries < 100 && ended == 0; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ended = ::waitpid(child, &status, WNOHANG);
  }
  if (ended == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ::kill(reader, SIGKILL);
  ::waitpid(reader, nullptr, 0);
  EXPECT_NE(ended, 0) << "the run went on waiting for the reader";
  EXPECT_EQ(outcome_of_status(status).signal, SIGTERM);
}

}  // namespace
}  // namespace uidlist::testing

namespace uidlist::testing {
namespace {

// A list read through /dev/fd after another program replaced it: the text
// of that link names the replaced file's old place, "list.txt (deleted)",
// which the other program may have made a link to a file elsewhere. The
// tool never takes that text for the list's place.
TEST(HostileWorld, TheTextOfADescriptorLinkIsNeverTakenForThePlace) {
  TempDir dir, elsewhere;
  const std::string victim = elsewhere.file("victim.txt");
  write_file(dir.file("list.txt"), kStale);
  write_file(dir.file("theirs.txt"), kStale);
  write_file(victim, kStale);
  RunOptions options = in_dir(dir.path().string());
  options.program = "/bin/bash";
  std::vector<std::string> arguments = {
      "-c",
      "exec 3<list.txt && mv -f theirs.txt list.txt && "
      "ln -s \"$0\" 'list.txt (deleted)' && exec \"$@\" /dev/fd/3",
      victim};
  for (const std::string& word : tool_command()) arguments.push_back(word);
  const RunOutcome outcome = run_tool(arguments, options);
  // The file that was read has no name any more: another program replaced
  // it, and the run says so.
  EXPECT_EQ(outcome.err,
            "Error: Error { kind: Other, message: \"the list file was changed "
            "by another program during the run\" }\n");
  EXPECT_EQ(outcome.exit_status, 1);
  EXPECT_EQ(read_file(victim), kStale);
  EXPECT_EQ(read_file(dir.file("list.txt")), kStale);
}

// Set-user-ID and set-group-ID bits, which the system clears when a file
// is written to by its owner, are the new list's too.
TEST(HostileWorld, SetIdBitsAreKeptForAnOwnerWithoutPrivileges) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  TempDir tool_dir, dir;
  fs::permissions(tool_dir.path(), fs::perms(0755));
  fs::permissions(dir.path(), fs::perms(0755));
  fs::copy_file(tool_path(), tool_dir.path() / "uidlist");
  const std::string path = dir.file("list.txt");
  write_file(path, kStale);
  constexpr unsigned kNobody = 65534;
  ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(path.c_str(), 06755), 0);
  RunOptions options = in_dir(dir.path().string());
  options.program = (tool_dir.path() / "uidlist").string();
  options.run_as_uid = kNobody;
  const RunOutcome outcome = run_tool({"list.txt"}, options);
  EXPECT_EQ(outcome.out, changed_output("list.txt"));
  EXPECT_EQ(read_file(path), kRewritten);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 06755u);
}

}  // namespace
}  // namespace uidlist::testing
