// The listing of a folder of jobs: each entry the feature gives a record of, under its name read as
// UTF-8, in the feature's order; a folder that cannot be read lists none.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tavrin/service/page/jobs/job_files.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::page::jobs {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

TEST(JobFolders, TheFeatureChoosesTheEntriesAndTheirOrder) {
  test_support::TempFolder tmp;
  for (const char* name : {"b", "a", "left-out", "\xFF"}) fs::create_directories(tmp.path / name);
  const auto rank = [](const std::string& id) { return id == "a" ? 3 : id == "b" ? 1 : 2; };
  std::vector<fs::path> seen;
  const auto meta_of = [&](const fs::path& folder, const std::string& id) {
    seen.push_back(folder);
    return id == "left-out" ? Json() : Json{{"rank", rank(id)}};
  };
  const auto by_rank = [](std::vector<nlohmann::json>& entries) {
    std::ranges::sort(entries, {},
                      [](const auto& e) { return e["meta"]["rank"].template get<int>(); });
  };

  const Json listed = list_job_folders(tmp.path, meta_of, by_rank);
  ASSERT_EQ(listed.size(), 3u) << listed.dump();
  EXPECT_EQ(listed[0], (Json{{"id", "b"}, {"meta", {{"rank", 1}}}}));
  EXPECT_EQ(listed[1]["id"], "\xEF\xBF\xBD");
  EXPECT_EQ(listed[2]["id"], "a");
  std::ranges::sort(seen);
  EXPECT_EQ(seen, (std::vector<fs::path>{tmp.path / "a", tmp.path / "b", tmp.path / "left-out",
                                         tmp.path / "\xFF"}));

  EXPECT_EQ(list_job_folders(tmp.path / "none", meta_of, by_rank), Json::array());
}

}  // namespace
}  // namespace tavrin::service::page::jobs
