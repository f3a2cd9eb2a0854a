// Runs of the tool with the fault injection library preloaded
// (fault_injection_shim.cc says what a setting does).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "temp_dir.h"
#include "tool_runner.h"

namespace uidlist::testing {

#if defined(FAULT_INJECTION_SHIM)
inline constexpr std::string_view kFaultInjectionShim = FAULT_INJECTION_SHIM;
#else
inline constexpr std::string_view kFaultInjectionShim;  // none in this build
#endif
inline constexpr const char* kNoFaultInjection =
    "faults are injected through a preload library, and this build's tool "
    "is linked statically (a build for another machine)";

// Options for a run in `dir` with the faults `setting` (FAULT_INJECT), and
// the calls it makes written to `trace_path` when that is not empty.
inline RunOptions with_fault(const TempDir& dir, const std::string& setting,
                             const std::string& trace_path = "") {
  RunOptions options = in_dir(dir.path().string());
  options.extra_environment = {"LD_PRELOAD=" + std::string(kFaultInjectionShim),
                               "FAULT_INJECT=" + setting,
                               "ASAN_OPTIONS=verify_asan_link_order=0"};
  if (!trace_path.empty()) {
    options.extra_environment.push_back("FAULT_TRACE=" + trace_path);
  }
  return options;
}

}  // namespace uidlist::testing
