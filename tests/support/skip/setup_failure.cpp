// Keeps a failed suite set-up from passing as a skip: when a suite's set-up fails, GoogleTest
// lists each of its tests as "[  SKIPPED ]", which CTest's skip pattern takes for a skipped
// program whatever its exit status. The program ends as failed before that line is printed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

class SetUpFailure : public ::testing::EmptyTestEventListener {
  // Test ends reach the listeners in reverse order, so this one sees them before the printer.
  void OnTestEnd(const ::testing::TestInfo& test) override {
    const auto* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
    if (!test.result()->Skipped() || suite == nullptr || !suite->ad_hoc_test_result().Failed())
      return;
    std::fprintf(stdout, "\n%s.%s did not run: the set-up of %s failed (above)\n",
                 test.test_suite_name(), test.name(), test.test_suite_name());
    std::fflush(stdout);
    std::_Exit(1);
  }
};

// Installed before main: every test program links this file.
const bool installed = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SetUpFailure);
  return true;
}();

}  // namespace
