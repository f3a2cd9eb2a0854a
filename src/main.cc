// uidlist: keeps a list file of 128-bit uids up to date.
//
//   uidlist PATH
//
// Reads the list file at PATH, checks it, and compares the set hash of its
// uids with the stored version_hash: unchanged, it says so; changed, it bumps
// the version, stores the new hash and rewrites the file.
#include <span>

#include "message_output.h"
#include "run.h"

int main(int argc, char** argv) {
  uidlist::prepare_standard_streams();
  const std::span<const char* const> arguments(
      argv + (argc > 0 ? 1 : 0),
      argc > 0 ? static_cast<std::size_t>(argc - 1) : 0);
  return uidlist::finish_run(uidlist::run(arguments));
}
