#include "fatal_stop.h"

#include <gtest/gtest.h>

namespace uidlist {
namespace {

// The place of the failed check is file, line and column, in that order;
// the line and the column differ, so that either in the other's place
// fails.
TEST(FatalStop, DiagnosticNamesThePlaceAsFileLineColumn) {
  EXPECT_EQ(fatal_stop_diagnostic(
                "Failed to parse count!: ParseIntError { kind: InvalidDigit }",
                {"src/list_reader.cc", 82, 39}, 4321),
            "\nthread 'main' (4321) stopped at src/list_reader.cc:82:39:\n"
            "Failed to parse count!: ParseIntError { kind: InvalidDigit }\n"
            "note: for a backtrace, run the tool under gdb with "
            "'break uidlist::fatal_stop'\n");
}

}  // namespace
}  // namespace uidlist
