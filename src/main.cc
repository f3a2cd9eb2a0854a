// uidlist: keeps a list file of 128-bit uids up to date.
//
//   uidlist PATH
//
// Reads the list file at PATH, checks it, and compares the set hash of its
// uids with the stored version_hash: unchanged, it says so; changed, it bumps
// the version, stores the new hash and rewrites the file.
#include "platform/process.h"
#include "run.h"

int main(int argc, char** argv) {
  uidlist::prepare_process();
  return uidlist::finish_run(
      uidlist::run(uidlist::command_line_arguments(argc, argv)));
}
