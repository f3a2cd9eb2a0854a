// Writes a deterministic list file of N uids for the benchmarks.
//
//   make_list N OUTPUT [fresh|stale] [lf|crlf] [upper|lower] [SHAPE]
//
// "fresh" stores the right set hash (the tool finds no change), "stale" a
// zero hash (the tool rewrites the list). SHAPE (bench_uids.h): random
// (the default), time (time-ordered, the UUIDv7 layout) or zeros (eight
// leading zero digits).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench_uids.h"
#include "set_hash.h"
#include "uid_hex.h"

int main(int argc, char** argv) {
  uidlist::bench::Shape shape = uidlist::bench::Shape::Random;
  if (argc < 3 || (argc > 6 && !uidlist::bench::shape_named(argv[6], shape))) {
    std::fprintf(stderr,
                 "usage: make_list N OUTPUT [fresh|stale] [lf|crlf] "
                 "[upper|lower] [random|time|zeros]\n");
    return 2;
  }
  const auto count = std::strtoull(argv[1], nullptr, 10);
  const std::string_view freshness = argc > 3 ? argv[3] : "fresh";
  const std::string_view line_end =
      argc > 4 && std::string_view(argv[4]) == "crlf" ? "\r\n" : "\n";
  const bool lower = argc > 5 && std::string_view(argv[5]) == "lower";

  const std::vector<uidlist::Uid128> uids =
      uidlist::bench::uids_of_shape(shape, count, count);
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
