/*
 * Checks that crash reports the expression, file and line on stderr and then aborts.
 */
#include "tvr/crash.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

void failAt12() { tvr::crash("f", 12, "x > 0"); }

TEST(Crash, PrintsExpressionAndAborts) {
  EXPECT_EXIT(failAt12(), testing::KilledBySignal(SIGABRT),
              "\nassertion failed: x > 0 at f:12\n\n\n");
}

}  // namespace
