// The panel store's names and what it accepts as a list.
#include "tavrin/device/panel_store.hpp"

#include <gtest/gtest.h>

using namespace tavrin::device;

namespace {

TEST(PanelStore, NamesAndFiles) {
  EXPECT_EQ(panel_file_path("/d", "jobs"), std::filesystem::path("/d/panel-jobs.json"));
  EXPECT_EQ(panel_file_path("/d", "chat"), std::filesystem::path("/d/panel-chat.json"));
  // The name must match exactly, including case, so text with path parts in it can never become
  // part of a file name.
  for (const char* other : {"Jobs", "notes", "", "jobs/..", "../jobs"})
    EXPECT_FALSE(panel_file_path("/d", other)) << other;
}

TEST(PanelStore, OnlyOneArrayIsAList) {
  // The whole text has to be one array with only blanks around it. What the array holds is not
  // judged.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"[]", true},
      {" \n[ 1, {\"b\":2,\"a\":1} ]\t", true},
      {"{}", false},
      {"5", false},
      {"\"[]\"", false},
      {"[1] [2]", false},
      {"[1,", false},
      {"", false},
      {std::string(100000, '[') + std::string(100000, ']'),
       true},  // deep, without exhausting the stack
  };
  // Only the first 40 characters go into a failure message, as the deepest case is 200,000 long.
  for (const auto& c : cases) EXPECT_EQ(is_json_array(c.text), c.ok) << c.text.substr(0, 40);
}

}  // namespace
