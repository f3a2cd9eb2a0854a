/*
 * Tests replacing a list's content on disk through a caller's writing callback. Each test puts a
 * list alone in a fresh temporary directory, runs the open-and-replace helper on it, then reads
 * the file back. Counting directory entries afterwards shows whether a temporary file was left
 * behind, on success as well as on failure.
 */
#include "list_update.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "list_replacement.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif
#include "temp_dir.h"

namespace uidlist {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Opens the list at `path` and replaces its content.
Status replace(const std::string& path, const ContentWriter& write_content) {
  Result<OpenedList> list = open_list(path);
  if (!list) return std::unexpected(list.error());
  return replace_list_content(system_file_system(), *list, 1 << 30,
                              write_content, nullptr);
}

// Counts direct children only, without descending. The list itself is one of them, so a result of
// 1 means nothing else remains.
std::size_t entries_in(const std::filesystem::path& directory) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator(directory)) {
    ++count;
  }
  return count;
}

TEST(ReplaceListContent, WritesTheNormalisedListAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir.file("list.txt");
  write_file(path, "old\n");
  const Uid128 uids[] = {{0, 0x0A}, {0xFFFFFFFFFFFFFFFF, 1}};
  ASSERT_TRUE(replace(path, [&](BufferedWriter& out) {
    return write_normalised_list(out, {2, 0, {1, 2}}, uids);
  }));
  EXPECT_EQ(read_file(path),
            "count:2\nversion:0\n"
            "version_hash:00000000000000010000000000000002\n"
            "0000000000000000000000000000000A\n"
            "FFFFFFFFFFFFFFFF0000000000000001\n");
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(ReplaceListContent, LargeContentCrossesTheBufferIntact) {
  TempDir dir;
  const std::string path = dir.file("list.txt");
  write_file(path, "");
  std::vector<Uid128> uids;
  // Pairing i with its complement makes every line different, so a lost, repeated or shifted piece
  // at a buffer boundary can show.
  for (std::uint64_t i = 0; i < 100000; ++i) uids.push_back({i, ~i});
  ASSERT_TRUE(replace(path, [&](BufferedWriter& out) {
    return write_normalised_list(out, {100000, 1, {}}, uids);
  }));
  const std::string written = read_file(path);
  EXPECT_EQ(written.size(), 13 + 10 + 46 + 33 * uids.size());
  // The last i is 99999, which is 0x1869F; its complement ends in E7960.
  EXPECT_EQ(written.substr(written.size() - 33),
            "000000000001869FFFFFFFFFFFFE7960\n");
}

TEST(ReplaceListContent, AFailedWriteRemovesTheTemporaryFileAndKeepsTheList) {
  TempDir dir;
  const std::string path = dir.file("list.txt");
  write_file(path, "old content\n");
  const RunError failure = RunError::from_os_code(28);
  const Status outcome = replace(path, [&](BufferedWriter& out) {
    EXPECT_TRUE(out.append("partial"));
    // Flushing pushes the partial text out of the buffer before the callback fails, so the failure
    // comes after output has begun.
    EXPECT_TRUE(out.flush());
    return Status(std::unexpected(failure));
  });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), failure);
  EXPECT_EQ(read_file(path), "old content\n");
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

#if !defined(_WIN32)
TEST(ReplaceListContent, KeepsPermissionBits) {
  TempDir dir;
  const std::string path = dir.file("list.txt");
  write_file(path, "old\n");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(replace(path, [](BufferedWriter& out) {
    if (Status appended = out.append("new\n"); !appended) return appended;
    return out.flush();
  }));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(read_file(path), "new\n");
}
#endif

}  // namespace
}  // namespace uidlist
