// One run of the tool, from the command line to its verdict.
#pragma once

#include <string>
#include <vector>

#include "uidlist_types.h"

namespace uidlist {

// Performs one run on the arguments after the program name; only the first
// is used, as the path of the list file.
[[nodiscard]] Status run(const std::vector<std::string>& arguments);

// The exit status for the outcome of `run`, after writing the "Error: "
// line for a failed one.
[[nodiscard]] int finish_run(const Status& outcome);

// finish_run for a run that failed to get memory, without asking for more.
[[nodiscard]] int finish_run_out_of_memory() noexcept;

}  // namespace uidlist
