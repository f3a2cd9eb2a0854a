// uidlist: keeps a list file of 128-bit uids up to date.
//
//   uidlist PATH
//
// Reads the list file at PATH, checks it, and compares the set hash of its
// uids with the stored version_hash: unchanged, it says so; changed, it bumps
// the version, stores the new hash and rewrites the file.
#include <cstdlib>
#include <exception>
#include <new>

#include "list_replacement.h"
#include "platform/process.h"
#include "run.h"

int main(int argc, char** argv) {
  uidlist::prepare_process();
  // With almost no memory left the C++ runtime cannot even throw its
  // bad_alloc; it would end the process by a signal. The tool throws
  // nothing else, so that, too, is a run out of memory; the destructors do
  // not run then, so the new file of the rewrite is removed first.
  std::set_terminate([] {
    uidlist::discard_unfinished_replacement();
    std::_Exit(uidlist::finish_run_out_of_memory());
  });
  try {
    return uidlist::finish_run(
        uidlist::run(uidlist::command_line_arguments(argc, argv)));
  } catch (const std::bad_alloc&) {
    // The run's own buffers report a failed allocation as an error value;
    // this is the net under the rest (a message's text, a path). What the
    // run made has been removed on the way here.
    return uidlist::finish_run_out_of_memory();
  }
}
