// One reset for every component's run-wide state, and the test fixture base
// that uses it. A test that touches the run's globals derives from RunTest
// instead of resetting the parts it happens to know of by hand.
#pragma once

#include <gtest/gtest.h>

namespace kvtest {

// Puts the run back as the program starts it: RunState, the settings, the
// fold and tab tables (core); the pattern table and its pool; the statistics
// chain and totals; the temporary-name counter; the screen-restore notes and
// the messages held for standard error; the fatal routine's test hook. The
// file in progress is no run state: each fixture owns its CurrentFile, and
// its writer its scratch block. The fatal routine's steps and clean-ups stay
// registered (they are wiring, not state).
void resetRun();

// Resets the run before and after every test.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override { resetRun(); }
  void TearDown() override { resetRun(); }
};

}  // namespace kvtest
