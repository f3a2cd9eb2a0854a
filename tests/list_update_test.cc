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

TEST(EncodeHexUpper, TwoUpperCaseDigitsPerByte) {
  const std::uint8_t bytes[] = {0x00, 0x0A, 0x7F, 0x80, 0xFF};
  EXPECT_EQ(encode_hex_upper(bytes), "000A7F80FF");
  EXPECT_EQ(encode_hex_upper({}), "");
  EXPECT_EQ(uid_text({0x0011223344556677, 0x8899AABBCCDDEEFF}),
            "00112233445566778899AABBCCDDEEFF");
}

// Opens the list at `path` and replaces its content.
Status replace(const std::string& path, const ContentWriter& write_content) {
  Result<OpenedList> list = open_list(path);
  if (!list) return std::unexpected(list.error());
  return replace_list_content(system_file_system(), *list, 1 << 30,
                              write_content);
}

std::size_t entries_in(const std::filesystem::path& directory) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator(directory)) {
    ++count;
  }
  return count;
}

TEST(ReplaceFileContent, WritesTheNormalisedListAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir.file("list.txt");
  write_file(path, "old\n");
  ListFile list{2, 0, {}, {{0, 0x0A}, {0xFFFFFFFFFFFFFFFF, 1}}};
  ASSERT_TRUE(replace(path, [&](BufferedWriter& out) {
    return write_normalised_list(out, list, 0, {1, 2});
  }));
  EXPECT_EQ(read_file(path),
            "count:2\nversion:0\n"
            "version_hash:00000000000000010000000000000002\n"
            "0000000000000000000000000000000A\n"
            "FFFFFFFFFFFFFFFF0000000000000001\n");
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(ReplaceFileContent, LargeContentCrossesTheBufferIntact) {
  TempDir dir;
  const std::string path = dir.file("list.txt");
  write_file(path, "");
  ListFile list;
  for (std::uint64_t i = 0; i < 100000; ++i) list.uids.push_back({i, ~i});
  list.count = static_cast<std::uint32_t>(list.uids.size());
  ASSERT_TRUE(replace(path, [&](BufferedWriter& out) {
    return write_normalised_list(out, list, 1, {});
  }));
  const std::string written = read_file(path);
  EXPECT_EQ(written.size(), 13 + 10 + 46 + 33 * list.uids.size());
  EXPECT_EQ(written.substr(written.size() - 33),
            "000000000001869FFFFFFFFFFFFE7960\n");
}

TEST(ReplaceFileContent, AFailedWriteRemovesTheTemporaryFileAndKeepsTheList) {
  TempDir dir;
  const std::string path = dir.file("list.txt");
  write_file(path, "old content\n");
  const RunError failure = RunError::from_os_code(28);
  const Status outcome = replace(path, [&](BufferedWriter& out) {
    EXPECT_TRUE(out.append("partial"));
    EXPECT_TRUE(out.flush());
    return Status(std::unexpected(failure));
  });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), failure);
  EXPECT_EQ(read_file(path), "old content\n");
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

#if !defined(_WIN32)
TEST(ReplaceFileContent, KeepsPermissionBits) {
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
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(read_file(path), "new\n");
}
#endif

}  // namespace
}  // namespace uidlist
