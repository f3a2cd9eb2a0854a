// Writes a deterministic list file of N uids for the benchmarks.
//
//   make_list N OUTPUT [fresh|stale] [lf|crlf] [upper|lower] [random|zeros]
//
// "fresh" stores the right set hash (the tool finds no change), "stale" a
// zero hash (the tool rewrites the list); "zeros" gives every uid eight
// leading zero digits (the set hash's running value is then nearly always
// the higher of a pair).
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "set_hash.h"
#include "uid_hex.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: make_list N OUTPUT [fresh|stale] [lf|crlf] "
                 "[upper|lower] [random|zeros]\n");
    return 2;
  }
  const auto count = std::strtoull(argv[1], nullptr, 10);
  const std::string_view freshness = argc > 3 ? argv[3] : "fresh";
  const std::string_view line_end =
      argc > 4 && std::string_view(argv[4]) == "crlf" ? "\r\n" : "\n";
  const bool lower = argc > 5 && std::string_view(argv[5]) == "lower";
  const bool zeros = argc > 6 && std::string_view(argv[6]) == "zeros";

  std::mt19937_64 random(count);
  std::vector<uidlist::Uid128> uids(count);
  for (auto& uid : uids) {
    const std::uint64_t high = random();
    uid = {zeros ? high >> 32 : high, random()};
  }
  const uidlist::SetHash hash =
      freshness == "fresh" ? uidlist::fold_uids(uids) : uidlist::SetHash{};

  std::FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  std::string text;
  const auto emit = [&](std::string line) {
    if (lower) {
      for (char& c : line) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
      }
    }
    text += line;
    text += line_end;
    if (text.size() > (1 << 20)) {
      std::fwrite(text.data(), 1, text.size(), out);
      text.clear();
    }
  };
  emit("count:" + std::to_string(count));
  emit("version:1");
  emit("version_hash:" + uidlist::uid_text(hash));
  for (const auto& uid : uids) emit(uidlist::uid_text(uid));
  std::fwrite(text.data(), 1, text.size(), out);
  return std::fclose(out) == 0 ? 0 : 1;
}
