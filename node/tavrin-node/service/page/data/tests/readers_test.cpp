// The synthetic data jobs' and the data sets' readers against the stand-in worker's scripted
// outputs.
#include <gtest/gtest.h>

#include "reader_cases.hpp"
#include "tavrin/service/page/data/datasets.hpp"
#include "tavrin/service/page/data/synth.hpp"

namespace tavrin::service::page::data::readers_test {

using namespace jobs::fixture;

// Plays scripted worker outputs to the synthetic data reader and the scan reader and compares the
// records they leave behind. Each case gives the reader, the lines it will see, the record before
// and the fields expected after; the scan case also prepares the folder and looks at it
// afterwards. An exit without a closing line must end in "failed" with what was already counted
// kept.
TEST_F(Readers, SynthAndScanOutputsSettleTheirRecords) {
  const std::string stopped_early = "the worker stopped before it finished";
  jobs::fixture::read_cases(
      *this,
      {{"synthetic data exits without a closing line",
        [](const fs::path&) { return synth_reader(); },
        "synth",
        {line({{"event", "item"}, {"kept", 2}}), J{{"exit", 0}}},
        {{"state", "running"}},
        {{"state", "failed"}, {"kept", 2}, {"why", stopped_early}}},
       {"scan unchanged, then two versions",
        [](const fs::path& folder) { return scan_reader(folder / "v3", 3); },
        "data",
        {line({{"event", "scanned"}, {"change", {{"same", true}}}}),
         line({{"event", "scanned"}, {"rows", 1}}), line({{"event", "scanned"}, {"rows", 2}})},
        {{"state", "reading"}, {"versions", J::array()}},
        {{"state", "ready"}, {"checked", "<set>"}},
        {},
        "meta.json",
        [](const fs::path& folder) { fs::create_directories(folder / "v3"); },
        [](const fs::path& folder, const J& state) {
          // The v3 folder was made before the run; the answer that nothing changed removes it and
          // adds no version, so three answers leave two.
          EXPECT_FALSE(fs::exists(folder / "v3"));
          ASSERT_EQ(state["versions"].size(), 2u);
          // Both carry 3, the number handed to scan_reader: the reader does not count up by
          // itself.
          EXPECT_EQ(state["versions"][0]["n"], 3);
          EXPECT_EQ(state["versions"][1]["n"], 3);
          EXPECT_EQ(state["versions"][1]["summary"], J({{"rows", 2}}));
          // Each version written as number, time, summary, in that order.
          const std::string text = test_support::read_all(folder / "meta.json");
          // The raw text is searched because the order of the keys matters here. The time between
          // the two pieces differs from run to run and is not compared.
          const std::size_t at = text.find(R"({"n":3,"at":)");
          ASSERT_NE(at, std::string::npos) << text;
          EXPECT_NE(text.find(R"(,"summary":{"rows":1}})", at), std::string::npos) << text;
        }}});
}

}  // namespace tavrin::service::page::data::readers_test
