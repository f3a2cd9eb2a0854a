// Runs the built binary on small list files and checks every byte it
// writes, its exit status and the list file afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "line_stream.h"
#include "list_fixtures.h"
#include "temp_dir.h"
#include "tool_runner.h"

namespace uidlist::testing {
namespace {

using namespace uidlist::fixtures;

// Most of the coverage is tables of Case rows that check_case feeds to run_tool, comparing stdout,
// stderr, exit status and list.txt with the row. Tests that need two runs, a special stdout, file
// attributes or their own environment call run_tool directly. Stderr is checked in three ways:
// exactly, as a fatal stop whose thread number and source position vary, or as a system error
// whose wording depends on the platform. The expected texts are built from the shared list
// fixtures, so a row can give loose input and the normalised list it should become.
constexpr int kFatalStatus = 70;

// Escapes text so that it matches only itself inside a larger pattern. In the replacement, $&
// stands for the matched character and the backslash is literal, so "1.0" becomes "1\.0" and the
// braces of "{ kind: Empty }" no longer read as a repeat count.
std::string regex_quoted(const std::string& text) {
  static const std::regex kSpecial(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, kSpecial, R"(\$&)");
}

// The whole diagnostic of a fatal stop whose message line matches
// `message_pattern`.
void expect_fatal_stop_matching(const RunOutcome& outcome,
                                const std::string& message_pattern) {
  // The thread number, source file, line and column are left open, so moving code in the tool does
  // not break these tests. message_pattern goes in as a regular expression, so literal text has to
  // pass through regex_quoted first.
  const std::regex pattern(
      "\nthread 'main' \\([0-9]+\\) stopped at "
      "src/[a-z_]+\\.cc:[0-9]+:[0-9]+:\n" +
      message_pattern + "\nnote: [^\n]+\n");
  // regex_match must cover the whole of stderr, so output before the leading newline or after the
  // note line fails the check as well.
  EXPECT_TRUE(std::regex_match(outcome.err, pattern)) << outcome.err;
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.exit_status, kFatalStatus);
}

// The whole diagnostic of a fatal stop whose message line is `message`.
void expect_fatal_stop(const RunOutcome& outcome, const std::string& message) {
  expect_fatal_stop_matching(outcome, regex_quoted(message));
}

// The error line of an operating-system error. The text is the system's:
// compared exactly on POSIX systems; on Windows, whose wording differs
// between Windows itself and Wine, only the code and kind are.
void expect_os_error(const RunOutcome& outcome, int code,
                     const std::string& kind,
                     [[maybe_unused]] const std::string& posix_text) {
  // The head is shared by both branches, so code and kind are compared exactly on every platform.
  // For code 2 and kind NotFound it reads "Error: Os { code: 2, kind: NotFound".
  const std::string head =
      "Error: Os { code: " + std::to_string(code) + ", kind: " + kind;
#if defined(_WIN32)
  // The head holds an opening brace, which would be special in a pattern, hence the quoting. The
  // message may be anything without a quote or a newline, so it cannot run on into a second line.
  EXPECT_TRUE(std::regex_match(
      outcome.err,
      std::regex(regex_quoted(head) + R"(, message: "[^"\n]*" \}\n)")))
      << outcome.err;
#else
  EXPECT_EQ(outcome.err, head + ", message: \"" + posix_text + "\" }\n");
#endif
  EXPECT_EQ(outcome.exit_status, 1);
}

// Rows fill the fields by position, so a new field belongs at the end with a default, as after
// has. For a fatal stop, err is the message without a newline, because the pattern supplies that
// and the lines around it; for any other status it is the whole of stderr.
struct Case {
  std::string name;
  std::string input;
  std::string out;
  std::string err;  // for a fatal stop: its message line
  int status;       // kFatalStatus: a fatal stop
  std::optional<std::string> after = std::nullopt;  // nullopt: unchanged
};

// Each case on the processors the test has, and on Linux again on one.
void check_case(const Case& c) {
  // The same assertions serve every row, so a failure could not be placed without the row's name
  // and the processor setting in its message.
  SCOPED_TRACE(c.name);
  for (const unsigned processors : processor_settings()) {
    SCOPED_TRACE(processors_name(processors));
    // Each setting gets a fresh directory and list. In a shared one, the first run would rewrite a
    // stale list and the second would then find it unchanged.
    TempDir dir;
    write_file(dir.file("list.txt"), c.input);
    // The tool runs inside the directory and is given a relative name, so its messages show
    // "list.txt" and not a path that differs from run to run.
    RunOptions options = in_dir(dir.path().string());
    options.processors = processors;
    const RunOutcome outcome = run_tool({"list.txt"}, options);
    EXPECT_EQ(outcome.out, c.out);
    // The status picks how err is read: 70 checks it as one line within the full diagnostic, and 0
    // or 1 compares it byte for byte.
    if (c.status == kFatalStatus) {
      expect_fatal_stop(outcome, c.err);
    } else {
      EXPECT_EQ(outcome.err, c.err);
      EXPECT_TRUE(outcome.exited);
      EXPECT_EQ(outcome.exit_status, c.status);
    }
    // A row without after expects its own input back, so each failing row also proves that the
    // tool left the list untouched.
    EXPECT_EQ(read_file(dir.file("list.txt")), c.after.value_or(c.input));
  }
}

const std::string kUnchanged = "No changes detected: \"list.txt\"\n";
// The two lines come from different moments: the first is printed before the list is opened for
// writing, so a failed open leaves it standing alone, as the read-only test expects.
const std::string kChanged =
    "Hash has changed, bumping version\nSuccessfully updated: \"list.txt\"\n";
const std::string kInvalidData = "Error: Kind(InvalidData)\n";

TEST(EndToEnd, UnchangedListsAreReportedAndLeftAlone) {
  // Only the hash decides whether a list is rewritten. The loose form has carriage returns, tabs,
  // lower-case digits and an extra line, yet stays as it is because its hash matches its uids.
  // Hash digits after the 32nd do not count, and an empty list hashes to kZero.
  const Case cases[] = {
      {"empty list", list("0", "1", kZero, ""), kUnchanged, "", 0},
      {"one uid", list("1", "7", kHashA, kUidA + "\n"), kUnchanged, "", 0},
      {"loose form",
       "count: 2\r\nversion:\t7\r\nversion_hash: " +
           std::string("bd460802500e5fe3a1bb0390da815320") + "\r\n  " +
           "00112233445566778899aabbccddeeff\t\r\nFFeeddccBBaa99887766554433221"
           "100\r\n"
           "trailing lines are not read\r\n",
       kUnchanged, "", 0},
      {"count zero ignores what follows", list("0", "1", kZero, "junk\n\n"),
       kUnchanged, "", 0},
      {"hash longer than 32 digits", list("0", "1", kZero + "ABCDEF12", ""),
       kUnchanged, "", 0},
      {"lines after the last uid are not read",
       list("1", "1", kHashA, kUidA + "\n" + kUidB + "\nnot a uid\n"),
       kUnchanged, "", 0},
  };
  for (const auto& c : cases) check_case(c);
}

TEST(EndToEnd, ChangedListsAreRewrittenInNormalisedForm) {
  // A rewrite adds one to the version, here 7 to 8, puts the digits in upper case and ends each
  // line with a bare newline.
  const std::string normal_ab =
      list("2", "8", kHashAB, kUidA + "\n" + kUidB + "\n");
  // The version is an unsigned 32-bit number: 4294967295 plus one wraps to 0 and is not an error.
  // A uid is read two characters at a time, and a plus sign is accepted within a pair, so "+0",
  // "11", "22" gives the bytes 00, 11, 22 and is written back as "001122". The last input line
  // needs no newline, but the output has one.
  const Case cases[] = {
      {"stale hash",
       list("2", "7", kZero,
            "00112233445566778899aabbccddeeff\n" + kUidB + "\n"),
       kChanged, "", 0, normal_ab},
      {"loose input comes out normalised",
       "count: 1\r\nversion:\t3\r\nversion_hash:" + kZero + "\r\n" +
           " +0112233445566778899aabbccddeeff \r\nextra line\r\n",
       kChanged, "", 0, list("1", "4", kHashA, kUidA + "\n")},
      {"version wraps to zero", list("1", "4294967295", kZero, kUidA), kChanged,
       "", 0, list("1", "0", kHashA, kUidA + "\n")},
      {"count zero with a stale hash", list("0", "5", kHashA, "anything"),
       kChanged, "", 0, list("0", "6", kZero, "")},
      {"lines after the last uid are dropped",
       list("1", "1", kZero, kUidA + "\n" + kUidB + "\n\n"), kChanged, "", 0,
       list("1", "2", kHashA, kUidA + "\n")},
      {"a plus group comes out as two digits",
       list("1", "1", kZero, "+0112233445566778899AABBCCDDEEFF"), kChanged, "",
       0, list("1", "2", kHashA, kUidA + "\n")},
  };
  for (const auto& c : cases) check_case(c);
}

TEST(EndToEnd, FormatFaultsPrintTheirMessageAndKindInvalidData) {
  // A count larger than the uids present gives the same message for 3 as for 4294967295. A blank
  // line where a uid belongs is malformed and is not skipped. The UTF-16 text is valid UTF-8,
  // since NUL is a valid character, so it fails on the header and not on the encoding. Its length
  // of 16 is given because of the NULs, and "\0000" is the octal escape \000 followed by the digit
  // 0.
  const Case cases[] = {
      {"empty file", "", "", "Expected count\n" + kInvalidData, 1},
      {"byte-order mark", "\uFEFF" + list("0", "1", kZero, ""), "",
       "Expected count\n" + kInvalidData, 1},
      {"space before count", " count:0\n", "",
       "Expected count\n" + kInvalidData, 1},
      {"capital Count", "Count:2\n", "", "Expected count\n" + kInvalidData, 1},
      {"no version", "count:0\n", "", "Expected version\n" + kInvalidData, 1},
      {"no version_hash", "count:0\nversion:1\n", "",
       "Expected version_hash\n" + kInvalidData, 1},
      {"too few uids", list("3", "1", kZero, kUidA + "\n" + kUidB + "\n"), "",
       "Count was incorrect\n" + kInvalidData, 1},
      {"huge count", list("4294967295", "1", kZero, kUidA + "\n"), "",
       "Count was incorrect\n" + kInvalidData, 1},
      {"blank line for a uid", list("1", "1", kZero, "\n" + kUidA), "",
       "File was malformed\n" + kInvalidData, 1},
      {"UTF-16 without byte-order mark, ASCII only",
       std::string("c\0o\0u\0n\0t\0:\0000\0\n\0", 16), "",
       "Expected count\n" + kInvalidData, 1},
  };
  for (const auto& c : cases) check_case(c);
}

TEST(EndToEnd, ValueFaultsAreFatalStops) {
  const std::string dx = "Failed to parse ";
  // 4294967296 is one more than 32 bits hold, hence PosOverflow, while a minus sign is just an
  // invalid digit, in a uid pair too, where a plus would pass. A carriage return alone does not
  // end a line, so the count's value there is all the remaining text.
  const Case cases[] = {
      {"count empty", "count:\n", "",
       dx + "count!: ParseIntError { kind: Empty }", kFatalStatus},
      {"count negative", "count:-1\n", "",
       dx + "count!: ParseIntError { kind: InvalidDigit }", kFatalStatus},
      {"count fraction", "count:1.0\n", "",
       dx + "count!: ParseIntError { kind: InvalidDigit }", kFatalStatus},
      {"count overflow", "count:4294967296\n", "",
       dx + "count!: ParseIntError { kind: PosOverflow }", kFatalStatus},
      {"carriage returns alone",
       "count:1\rversion:1\rversion_hash:" + kZero + "\r" + kUidA + "\r", "",
       dx + "count!: ParseIntError { kind: InvalidDigit }", kFatalStatus},
      {"version letter", "count:0\nversion:v1\n", "",
       dx + "version!: ParseIntError { kind: InvalidDigit }", kFatalStatus},
      {"hash empty", list("0", "1", "", ""), "",
       dx + "version_hash!: ParseIntError { kind: Empty }", kFatalStatus},
      {"hash short", list("0", "1", "ABC", ""), "",
       dx + "version_hash!: ParseIntError { kind: InvalidDigit }",
       kFatalStatus},
      {"uid minus group", list("1", "1", kZero, "-1" + kUidA.substr(2)), "",
       dx + "uid!: ParseIntError { kind: InvalidDigit }", kFatalStatus},
  };
  for (const auto& c : cases) check_case(c);
}

TEST(EndToEnd, ContentThatIsNotUtf8IsRejectedBeforeReading) {
  // The message stands alone, with no "Expected count" before it, because the encoding is checked
  // before any header is looked at.
  const std::string error =
      "Error: Error { kind: InvalidData, message: \"stream did not contain "
      "valid UTF-8\" }\n";
  // Three rows start with a list that would be reported as unchanged, so the empty stdout shows
  // that the bytes after its last needed line are checked too. The first literal is split because
  // "c" is a hexadecimal digit and would otherwise join the \xFE escape; its length of 4 keeps the
  // NUL.
  const Case cases[] = {
      {"UTF-16 with byte-order mark",
       std::string("\xFF\xFE"
                   "c\0",
                   4),
       "", error, 1},
      {"overlong form after valid lines",
       list("0", "1", kZero, "") + "\xC0\xAF\n", "", error, 1},
      {"encoded surrogate in an unread line",
       list("0", "1", kZero, "") + "\xED\xA0\x80", "", error, 1},
      {"cut-off sequence at the end", list("0", "1", kZero, "") + "\xE2\x82",
       "", error, 1},
  };
  for (const auto& c : cases) check_case(c);
}

// Lines longer than the buffer the list is read through (white space and
// leading zeros are allowed in any length) and a character across its
// edge read like short ones.
TEST(EndToEnd, LinesLongerThanTheReadBuffer) {
  // 3 << 20 is 3145728 characters, so a value or uid lies megabytes away from the start of its
  // line.
  const std::string megabytes(3 << 20, ' ');
  const std::string zeros(3 << 20, '0');
  // In the last row the three header lines take 8 + 10 + 46 = 64 bytes. With kReadBufferSize - 65
  // further bytes, the two-byte character starts on the last byte of the first buffer and ends in
  // the second. Checking each buffer by itself would reject it as invalid UTF-8.
  const Case cases[] = {
      {"white space around a header value",
       "count:" + megabytes + "1\nversion:1" + megabytes +
           "\nversion_hash:" + kHashA + "\n" + kUidA + "\n",
       kUnchanged, "", 0},
      {"leading zeros in the version, rewritten",
       list("1", zeros + "7", kZero, megabytes + kUidA + megabytes), kChanged,
       "", 0, list("1", "8", kHashA, kUidA + "\n")},
      {"a character across the buffer's edge after the list",
       list("0", "1", kZero,
            std::string(kReadBufferSize - 65, 'x') + "\u00E9\U0001F600"),
       kUnchanged, "", 0},
  };
  for (const auto& c : cases) check_case(c);
}

TEST(EndToEnd, RewrittenListIsUnchangedOnTheNextRun) {
  TempDir dir;
  const std::string path = dir.file("list.txt");
  // The stale hash forces the first run to write, so the second run judges a hash and layout that
  // the tool made itself.
  write_file(path, list("2", "1", kZero, kUidB + "\n" + kUidA + "\n"));
  const RunOptions here = in_dir(dir.path().string());
  EXPECT_EQ(run_tool({"list.txt"}, here).out, kChanged);
  const std::string rewritten = read_file(path);
  const RunOutcome second = run_tool({"list.txt"}, here);
  EXPECT_EQ(second.out, kUnchanged);
  EXPECT_EQ(second.exit_status, 0);
  EXPECT_EQ(read_file(path), rewritten);
}

// What the quick start shows: the bundled example is rewritten once, then
// found unchanged.
TEST(EndToEnd, TheBundledExampleIsRewrittenThenFoundUnchanged) {
  std::string example = UIDLIST_EXAMPLE_LIST;
#if defined(_WIN32)
  if (example.starts_with('/')) example = "Z:" + example;  // Wine's drive
#endif
  TempDir dir;
  // The tool rewrites its input, so it works on a copy and the bundled example stays stale for the
  // next test run.
  write_file(dir.file("list.txt"), read_file(example));
  const RunOptions here = in_dir(dir.path().string());
  const RunOutcome first = run_tool({"list.txt"}, here);
  EXPECT_EQ(first.out,
            "Hash has changed, bumping version\n"
            "Successfully updated: \"list.txt\"\n");
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.exit_status, 0);
  // The uids are expected out of numeric order, with 0F1E before 0011, so a rewrite that sorted
  // them would fail here.
  EXPECT_EQ(read_file(dir.file("list.txt")),
            "count:3\nversion:42\n"
            "version_hash:74AA6E49DC0E8EE1A1BB0390DA815320\n"
            "0F1E2D3C4B5A69788796A5B4C3D2E1F0\n"
            "00112233445566778899AABBCCDDEEFF\n"
            "FFEEDDCCBBAA99887766554433221100\n");
  EXPECT_EQ(run_tool({"list.txt"}, here).out,
            "No changes detected: \"list.txt\"\n");
}

TEST(EndToEnd, UnchangedListKeepsItsModificationTime) {
  TempDir dir;
  const std::string path = dir.file("list.txt");
  // The loose spacing and carriage returns would be normalised by a rewrite, but the matching hash
  // means that there must be none.
  write_file(path, "count: 0\r\nversion: 1\r\nversion_hash:" + kZero + "\r\n");
  // The time is set 400 days back so that even a write within the same clock tick shows. Taking
  // whole hours off the file's own time keeps a fraction the file system can store, which the
  // exact comparison below relies on.
  const auto long_ago =
      std::filesystem::last_write_time(path) - std::chrono::hours(24 * 400);
  std::filesystem::last_write_time(path, long_ago);
  const RunOutcome outcome = run_tool({path});
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(std::filesystem::last_write_time(path), long_ago);
}

TEST(EndToEnd, CommandLineCases) {
  TempDir dir;
  write_file(dir.file("list.txt"), list("0", "1", kZero, ""));
  const RunOptions here = in_dir(dir.path().string());

  const RunOutcome none = run_tool({}, here);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "Expected input file!\nError: Kind(InvalidFilename)\n");
  EXPECT_EQ(none.exit_status, 1);

  // Arguments after the first are ignored: missing.txt does not exist, and naming it causes no
  // error.
  const RunOutcome two = run_tool({"list.txt", "missing.txt"}, here);
  EXPECT_EQ(two.out, kUnchanged);
  EXPECT_EQ(two.exit_status, 0);

  const RunOutcome missing = run_tool({"missing.txt"}, here);
  EXPECT_EQ(missing.out, "");
  expect_os_error(missing, 2, "NotFound", "No such file or directory");

  // An empty argument is a path like any other, not a missing one.
  const RunOutcome empty = run_tool({""}, here);
  EXPECT_EQ(empty.out, "");
#if defined(_WIN32)
  // Windows reports an empty path as code 3, path not found, where POSIX systems give 2; the kind
  // is NotFound for both.
  expect_os_error(empty, 3, "NotFound", "");
#else
  expect_os_error(empty, 2, "NotFound", "No such file or directory");
#endif

  // A directory is refused on both systems, but with different codes and kinds.
  const RunOutcome directory = run_tool({"."}, here);
#if defined(_WIN32)
  expect_os_error(directory, 5, "PermissionDenied", "");
#else
  expect_os_error(directory, 21, "IsADirectory", "Is a directory");
#endif
}

TEST(EndToEnd, PathsAreShownInDisplayForm) {
  TempDir dir;
  const std::string content = list("0", "1", kZero, "");
  // The Windows row sub\list.txt lies in this directory.
  std::filesystem::create_directory(dir.path() / "sub");
  // Each pair is the name passed to the tool and the form it prints. A precomposed accent is shown
  // as it is, but a combining one is escaped, since it would attach to the character before it.
  // Double quotes are escaped and single quotes are not. A byte that is not UTF-8 appears as the
  // four characters \xFF.
  const std::pair<std::string, std::string> cases[] = {
    {"caf\u00E9", "\"caf\u00E9\""},
    {"cafe\u0301", R"("cafe\u{301}")"},
    {"it's", R"("it's")"},
#if defined(_WIN32)
    // As a Windows user types it: every backslash is doubled.
    {"sub\\list.txt", R"("sub\\list.txt")"},
#else
    {"back\\slash", R"("back\\slash")"},
    {"a \"quoted\" name", R"("a \"quoted\" name")"},
    {"tab\there", R"("tab\there")"},
    {"not utf-8 \xFF", R"("not utf-8 \xFF")"},
#endif
  };
  for (const auto& [name, shown] : cases) {
    // u8path reads the name as UTF-8; a plain narrow string would be taken in the active code page
    // on Windows and create a file of another name.
    write_file(dir.path() / std::filesystem::u8path(name), content);
    const RunOutcome outcome = run_tool({name}, in_dir(dir.path().string()));
    EXPECT_EQ(outcome.out, "No changes detected: " + shown + "\n");
    EXPECT_EQ(outcome.exit_status, 0);
  }
}

TEST(EndToEnd, BrokenOutputStreams) {
  TempDir dir;
  // The list is up to date, so the report on stdout is the only output at stake in these runs.
  write_file(dir.file("list.txt"), list("0", "1", kZero, ""));
  const std::string dir_path = dir.path().string();

  // A stdout that is closed from the start is not an error: the report is dropped and the run
  // succeeds.
  const RunOutcome closed =
      run_tool({"list.txt"}, in_dir(dir_path, OutputMode::ClosedStdout));
  EXPECT_EQ(closed.err, "");
  EXPECT_EQ(closed.exit_status, 0);

  // A pipe whose reader is gone is a fatal stop with status 70. The tool has to see the failed
  // write itself, so a silent death by SIGPIPE would fail this check.
  const RunOutcome no_reader =
      run_tool({"list.txt"}, in_dir(dir_path, OutputMode::StdoutNoReader));
#if defined(_WIN32)
  expect_fatal_stop_matching(
      no_reader, R"(failed printing to stdout: [^\n]* \(os error (232|109)\))");
#else
  expect_fatal_stop(no_reader,
                    "failed printing to stdout: Broken pipe (os error 32)");

  // The report is short, so the full device must be noticed even when the output is buffered until
  // the end.
  const RunOutcome full =
      run_tool({"list.txt"}, in_dir(dir_path, OutputMode::StdoutFull));
  expect_fatal_stop(
      full, "failed printing to stdout: No space left on device (os error 28)");
#endif
}

TEST(EndToEnd, ClosedStdoutNeverBecomesTheRewrittenList) {
  TempDir dir;
  const std::string path = dir.file("list.txt");
  write_file(path, list("1", "1", kZero, kUidA));
  // On POSIX systems an open takes the lowest free descriptor. With stdout closed, the list could
  // become descriptor 1 and receive the tool's own messages, which the exact comparison of the
  // file would show.
  const RunOutcome outcome = run_tool(
      {"list.txt"}, in_dir(dir.path().string(), OutputMode::ClosedStdout));
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(read_file(path), list("1", "2", kHashA, kUidA + "\n"));
}

#if defined(_WIN32)
// A read-only list still fails with the open's error, and is unchanged.
TEST(EndToEnd, ReadOnlyListFailsWithTheOpenError) {
  TempDir dir;
  const std::string path = dir.file("list.txt");
  const std::string stale = list("1", "1", kZero, kUidA + "\n");
  write_file(path, stale);
  // All three write permissions are removed, which on Windows sets the read-only attribute.
  // Reading still works, so the run gets as far as the rewrite.
  std::filesystem::permissions(path,
                               std::filesystem::perms::owner_write |
                                   std::filesystem::perms::group_write |
                                   std::filesystem::perms::others_write,
                               std::filesystem::perm_options::remove);
  const RunOutcome outcome =
      run_tool({"list.txt"}, in_dir(dir.path().string()));
  // The change is announced before the open fails, and no success line follows.
  EXPECT_EQ(outcome.out, "Hash has changed, bumping version\n");
  expect_os_error(outcome, 5, "PermissionDenied", "");
  EXPECT_EQ(read_file(path), stale);
  // Windows does not delete a read-only file, so the permission is put back before the temporary
  // directory is cleaned up.
  std::filesystem::permissions(path, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
}

// A list with a second name is rewritten in place, so both names see it.
TEST(EndToEnd, HardLinkedListIsRewrittenForEveryName) {
  TempDir dir;
  write_file(dir.file("list.txt"), list("1", "1", kZero, kUidA));
  std::filesystem::create_hard_link(dir.path() / "list.txt",
                                    dir.path() / "other.txt");
  const RunOutcome outcome =
      run_tool({"list.txt"}, in_dir(dir.path().string()));
  EXPECT_EQ(outcome.out, kChanged);
  EXPECT_EQ(outcome.exit_status, 0);
  // Replaced by a rename, the other name would keep the old list.
  EXPECT_EQ(read_file(dir.file("other.txt")),
            list("1", "2", kHashA, kUidA + "\n"));
}

// A list whose directory takes no new file is rewritten in place from a
// scratch file in the temporary directory, which the system removes when
// it is closed: nothing is left there, nor beside the list.
TEST(EndToEnd, AScratchFileInTheTemporaryDirectoryIsNotLeftThere) {
  const char* refusing = std::getenv("UIDLIST_REFUSING_DIRECTORY");
  if (refusing == nullptr) {
    GTEST_SKIP() << "needs the directory the test fixture makes";
  }
  std::string directory = refusing;
  if (directory.starts_with('/')) directory = "Z:" + directory;  // Wine's
  const std::filesystem::path dir = std::filesystem::u8path(directory);
  // The probe stream is a temporary that closes at the end of the condition, so Windows lets the
  // file be removed. If the probe can be created, the directory does not refuse new files and the
  // test would prove nothing.
  if (std::ofstream(dir / "probe.txt")) {
    std::filesystem::remove(dir / "probe.txt");
    GTEST_SKIP() << "the directory takes new files: making it refuse them "
                    "needs root";
  }
  const std::string stale = list("1", "1", kZero, kUidA);
  // The directory takes no new files, so this works only on a list.txt that is already there.
  // Writing it afresh makes the list stale again after an earlier run.
  write_file(dir / "list.txt", stale);
  TempDir temporary;
  RunOptions options = in_dir(dir.string());
  // Windows looks for its temporary directory in TMP and then in TEMP. Pointing both at an empty
  // directory of the test's own makes any file left behind visible.
  options.extra_environment = {"TMP=" + temporary.path().string(),
                               "TEMP=" + temporary.path().string()};
  const RunOutcome outcome = run_tool({"list.txt"}, options);
  EXPECT_EQ(outcome.out, kChanged);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(read_file(dir / "list.txt"), list("1", "2", kHashA, kUidA + "\n"));
  EXPECT_EQ(names_in(temporary.path()), std::vector<std::string>{});
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"list.txt"});
}
#endif

}  // namespace
}  // namespace uidlist::testing
