// The examples of the docs, run on the built tool. An example is a shell
// transcript that a comment marks: "<!-- example: NAME -->" before a code
// block in Markdown, ".\" example: NAME" before an .nf block in the man
// page. Its lines starting with "$ " are commands, the "> " lines after one
// continue it, and the other lines are what the commands print, both
// streams together. Each runs in a fresh directory in /bin/sh, with
// `uidlist` on the PATH starting the built tool, and must print what the
// doc shows, the thread id of a fatal stop aside. A NAME ending in ", on a
// stale list.txt" starts beside a list.txt whose stored hash is stale.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "list_fixtures.h"
#include "temp_dir.h"
#include "tool_runner.h"

namespace uidlist::testing {
namespace {

namespace fs = std::filesystem;
using namespace uidlist::fixtures;

constexpr std::string_view kStaleListNote = ", on a stale list.txt";
// The list the line of "starting a list" makes from the uids A and B, and
// that list after its first run.
const std::string kNewList = list("2", "0", kZero, kUidA + "\n" + kUidB + "\n");
const std::string kNewListRewritten =
    list("2", "1", kHashAB, kUidA + "\n" + kUidB + "\n");

struct Example {
  std::string name;
  std::vector<std::string> lines;  // as the doc shows them
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string doc_text(const std::string& name) {
  return read_file(fs::path(UIDLIST_DOCS_DIR) / name);
}

// The blocks of `text` that follow a line matching `marker` (whose group
// names the example): from a line that `opens` to the line `closes`, each
// line as `reads` gives it.
template <typename Opens, typename Reads>
std::vector<Example> marked_examples(const std::string& text,
                                     const std::regex& marker, Opens opens,
                                     std::string_view closes, Reads reads) {
  const std::vector<std::string> lines = lines_of(text);
  std::vector<Example> examples;
  std::smatch mark;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!std::regex_match(lines[i], mark, marker)) continue;
    Example example{mark[1], {}};
    if (i + 1 >= lines.size() || !opens(lines[i + 1])) {
      ADD_FAILURE() << example.name << ": no block after its mark";
      continue;
    }
    for (i += 2; i < lines.size() && lines[i] != closes; ++i) {
      example.lines.push_back(reads(lines[i]));
    }
    examples.push_back(example);
  }
  return examples;
}

// The examples of a Markdown file: each marked code block.
std::vector<Example> markdown_examples(const std::string& text) {
  static const std::regex kMarker("<!-- example: (.+) -->");
  return marked_examples(
      text, kMarker,
      [](const std::string& line) { return line.starts_with("```"); }, "```",
      [](const std::string& line) { return line; });
}

// A line of the man page's text as it reads: the escapes its examples use
// (\e, \-, \(aq, \&) undone; any other would be a mistake of the page's.
std::string unescaped_roff(const std::string& line) {
  static const std::pair<std::string_view, std::string_view> kEscapes[] = {
      {"\\e", "\\"}, {"\\-", "-"}, {"\\(aq", "'"}, {"\\&", ""}};
  std::string text;
  for (std::size_t at = 0; at < line.size();) {
    if (line[at] != '\\') {
      text += line[at++];
      continue;
    }
    const auto escape = std::find_if(
        std::begin(kEscapes), std::end(kEscapes), [&](const auto& escape) {
          return std::string_view(line).substr(at).starts_with(escape.first);
        });
    if (escape == std::end(kEscapes)) {
      ADD_FAILURE() << "an escape the examples do not use: " << line;
      return line;
    }
    text += escape->second;
    at += escape->first.size();
  }
  return text;
}

// The examples of the man page: each marked .nf block.
std::vector<Example> man_page_examples(const std::string& text) {
  static const std::regex kMarker(R"(\.\\" example: (.+))");
  return marked_examples(
      text, kMarker, [](const std::string& line) { return line == ".nf"; },
      ".fi", unescaped_roff);
}

std::string single_quoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? "'\\''" : std::string(1, c);
  return quoted + "'";
}

// The script that replays `example`: each command is shown as the doc shows
// it, then run, with $? kept from the command before.
std::string replay_script(const Example& example) {
  std::string script;
  for (std::size_t i = 0; i < example.lines.size();) {
    const std::string& line = example.lines[i];
    if (!line.starts_with("$ ")) {
      ++i;
      continue;
    }
    std::vector<std::string> command = {line.substr(2)};
    std::string shown = single_quoted(line);
    for (++i; i < example.lines.size() && example.lines[i].starts_with("> ");
         ++i) {
      command.push_back(example.lines[i].substr(2));
      shown += ' ' + single_quoted(example.lines[i]);
    }
    script += "doc_example_status=$?\nprintf '%s\\n' " + shown +
              "\n(exit $doc_example_status)\n";
    for (const std::string& part : command) script += part + '\n';
  }
  return script;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + '\n';
  return text;
}

// `text` with the thread id of a fatal stop, which differs from run to
// run, as one placeholder.
std::string without_thread_id(const std::string& text) {
  static const std::regex kThread(R"(thread 'main' \([0-9]+\))");
  return std::regex_replace(text, kThread, "thread 'main' (ID)");
}

// A directory where `uidlist` starts the built tool, and a shell in it.
class ShellWithTool {
 public:
  ShellWithTool() {
    fs::create_directory(dir_.path() / "bin");
    fs::create_directory(dir_.path() / "work");
    std::string words;
    for (const std::string& word : tool_command()) {
      words += single_quoted(word) + ' ';
    }
    const fs::path tool = dir_.path() / "bin" / "uidlist";
    write_file(tool, "#!/bin/sh\nexec " + words + "\"$@\"\n");
    fs::permissions(tool, fs::perms::owner_all);
  }

  [[nodiscard]] fs::path work() const { return dir_.path() / "work"; }

  // Runs `script` in the work directory, both streams to one pipe.
  RunOutcome run(const std::string& script) const {
    const std::string script_path = dir_.file("script.sh");
    write_file(script_path, script);
    RunOptions options = in_dir(work().string(), OutputMode::Merged);
    options.program = "/bin/sh";
    options.extra_environment = {"PATH=" + dir_.file("bin") + ":/usr/bin:/bin",
                                 "LC_ALL=C"};
    return run_tool({script_path}, options);
  }

 private:
  TempDir dir_;
};

struct DocCase {
  std::string doc;
  std::vector<Example> (*examples_of)(const std::string&);
  std::vector<std::string> names;  // in the order the doc has them
};

TEST(Docs, EveryExampleRunsAsShown) {
  const DocCase docs[] = {
      {"list-file.md",
       markdown_examples,
       {"starting a list", "a fatal stop",
        "from scripts, on a stale list.txt"}},
      {"uidlist.1.in",
       man_page_examples,
       {"reading part of the output, on a stale list.txt", "starting a list",
        "from scripts, on a stale list.txt"}},
  };
  for (const DocCase& doc : docs) {
    const std::vector<Example> examples = doc.examples_of(doc_text(doc.doc));
    std::vector<std::string> names;
    for (const Example& example : examples) names.push_back(example.name);
    EXPECT_EQ(names, doc.names) << doc.doc;
    for (const Example& example : examples) {
      SCOPED_TRACE(doc.doc + ": " + example.name);
      ShellWithTool shell;
      if (example.name.ends_with(kStaleListNote)) {
        write_file(shell.work() / "list.txt", kNewList);
      }
      const RunOutcome outcome = shell.run(replay_script(example));
      EXPECT_EQ(without_thread_id(outcome.out),
                without_thread_id(joined(example.lines)));
      EXPECT_EQ(outcome.exit_status, 0);
    }
  }
}

// The command of `example` that writes list.txt.
std::string line_writing_the_list(const Example& example) {
  for (const std::string& line : example.lines) {
    if (line.starts_with("$ ") && line.ends_with(" >list.txt")) {
      return line.substr(2);
    }
  }
  ADD_FAILURE() << example.name << ": no command writes list.txt";
  return "";
}

Example example_named(const std::vector<Example>& examples,
                      std::string_view name) {
  for (const Example& example : examples) {
    if (example.name == name) return example;
  }
  ADD_FAILURE() << "no example " << name;
  return {};
}

// The line the docs give to start a list takes every uid of the file,
// whatever ends its lines; a file without uids gives a list already right.
TEST(Docs, TheLineThatStartsAListTakesEveryUidOfTheFile) {
  const std::string line = line_writing_the_list(example_named(
      markdown_examples(doc_text("list-file.md")), "starting a list"));
  EXPECT_EQ(
      line_writing_the_list(example_named(
          man_page_examples(doc_text("uidlist.1.in")), "starting a list")),
      line);
  const std::string changed =
      "Hash has changed, bumping version\n"
      "Successfully updated: \"list.txt\"\n";
  struct UidsFile {
    std::string name;
    std::string content;
    std::string out;
    std::string list_after;
  };
  const UidsFile files[] = {
      {"a line feed after each uid", kUidA + "\n" + kUidB + "\n", changed,
       kNewListRewritten},
      {"no line feed after the last uid", kUidA + "\n" + kUidB, changed,
       kNewListRewritten},
      {"empty lines between and after", "\n" + kUidA + "\n\n" + kUidB + "\n\n",
       changed, kNewListRewritten},
      {"CR LF line ends", kUidA + "\r\n" + kUidB + "\r\n", changed,
       kNewListRewritten},
      {"no uids", "", "No changes detected: \"list.txt\"\n",
       list("0", "0", kZero, "")},
  };
  for (const UidsFile& file : files) {
    SCOPED_TRACE(file.name);
    ShellWithTool shell;
    write_file(shell.work() / "uids.txt", file.content);
    const RunOutcome outcome = shell.run(line + "\nuidlist list.txt\n");
    EXPECT_EQ(outcome.out, file.out);
    EXPECT_EQ(read_file(shell.work() / "list.txt"), file.list_after);
  }
}

// As `uidlist list.txt | head -n 1` may leave it, but every time: standard
// output is a pipe with room for the first line alone, and its reader goes
// once that line is in. The line that fails is the last, written after the
// new list took the old one's place.
TEST(Docs, AReaderThatLeavesAfterTheFirstLineFindsTheListRewritten) {
  TempDir dir;
  write_file(dir.file("list.txt"), kNewList);
  const std::string first_line = "Hash has changed, bumping version\n";
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const int capacity = ::fcntl(out[1], F_GETPIPE_SZ);
  ASSERT_GT(capacity, static_cast<int>(first_line.size()));
  const std::string filler(capacity - first_line.size(), 'x');
  ASSERT_EQ(::write(out[1], filler.data(), filler.size()),
            static_cast<ssize_t>(filler.size()));
  const int err = ::open(dir.file("err.txt").c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(err, 0);

  std::vector<std::string> words = tool_command();
  words.push_back("list.txt");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::string work = dir.path().string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(out[1], 1);
    ::dup2(err, 2);
    if (::chdir(work.c_str()) != 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err);

  int status = 0;
  bool ended = false;
  for (int queued = 0; !ended;) {
    ASSERT_EQ(::ioctl(out[0], FIONREAD, &queued), 0);
    if (queued == capacity) break;
    ended = ::waitpid(child, &status, WNOHANG) == child;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::close(out[0]);
  if (!ended) {
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  }

  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 70);
  EXPECT_TRUE(std::regex_match(
      read_file(dir.file("err.txt")),
      std::regex("\nthread 'main' \\([0-9]+\\) stopped at [^\n]+\n"
                 "failed printing to stdout: Broken pipe \\(os error 32\\)\n"
                 "note: [^\n]+\n")))
      << read_file(dir.file("err.txt"));
  EXPECT_EQ(read_file(dir.file("list.txt")), kNewListRewritten);
}

}  // namespace
}  // namespace uidlist::testing
