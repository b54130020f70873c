// A test program whose suite set-up fails: it must end as failed, never as skipped.
#include <gtest/gtest.h>

namespace {

class FailingSetUp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FAIL() << "the shared fixture could not start"; }
};

TEST_F(FailingSetUp, NeverRuns) { SUCCEED(); }

}  // namespace
