// A fresh directory for one test, removed with everything in it afterwards.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace uidlist::testing {

// Each object owns its directory, which is why it cannot be copied: a second owner would remove
// the tree while the first still used it.
class TempDir {
 public:
  // Created exclusively under a random name, readable by its owner only.
  TempDir() {
    std::random_device random;
    // create_directory returns false when the name is already taken, so the loop tries another
    // one; any other failure throws from the call itself.
    for (int attempt = 0; attempt < 100; ++attempt) {
      path_ = std::filesystem::temp_directory_path() /
              ("uidlist-test-" + std::to_string(random()) +
               std::to_string(random()));
      if (std::filesystem::create_directory(path_)) {
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
        return;
      }
    }
    throw std::runtime_error("cannot create a test directory");
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // Errors go into a code that nobody reads, as a destructor must not throw.
    std::error_code ignored;
    // A test may have taken rights away from its directory; without write and search permission
    // the entries in it could not be removed.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::string file(const std::string& name) const {
    return (path_ / name).string();
  }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path,
                       const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The names in `directory`, sorted.
inline std::vector<std::string> names_in(
    const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  // A directory iterator gives names in no particular order.
  std::sort(names.begin(), names.end());
  return names;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  // Inserting an empty buffer sets the fail bit of `content`, yet str() still returns "". A file
  // that cannot be opened gives "" too.
  content << in.rdbuf();
  return content.str();
}

}  // namespace uidlist::testing
