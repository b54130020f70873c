// What brings the update pass forward: files written anew and a rollout that changed, and not a
// file left as it was nor one that went away.
#include <gtest/gtest.h>

#include <chrono>

#include "tavrin/common/files.hpp"
#include "tavrin/service/rollout/kept.hpp"
#include "tavrin/service/rollout/news.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin;
using namespace tavrin::service::rollout;
namespace cs = tavrin::consensus::state;
namespace fs = std::filesystem;

namespace {

cs::Rollout rollout(std::string version, bool stopped = false) {
  return cs::Rollout{cs::Offer{std::move(version), "notes", {}, 2}, 1'700'000'000'000, stopped};
}

// The file's time moved on, as a later write moves it (the file system's clock may not have).
void written_again(const fs::path& p) {
  fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(1));
}

TEST(UpdateNews, FilesWrittenAnewAndChangedRolloutsAreNewsAndNothingElseIs) {
  test_support::TempFolder dir;
  fs::create_directories(dir / "updates");
  const fs::path offer = offer_path(dir.path), stop = stop_path(dir.path);
  UpdateNews news;
  auto look = [&](std::optional<cs::Rollout> r = std::nullopt) {
    return news.arrived(look_for_update(dir.path, r));
  };

  EXPECT_FALSE(look()) << "an empty folder and no rollout";
  ASSERT_TRUE(write_file_atomic(offer, std::string_view("{}")));
  EXPECT_TRUE(look()) << "an offer left by the command line";
  EXPECT_FALSE(look()) << "the same offer, still there after a refusal";
  written_again(offer);
  EXPECT_TRUE(look()) << "the offer written again";
  fs::remove(offer);
  EXPECT_FALSE(look()) << "the pass took the offer";

  EXPECT_TRUE(look(rollout("0.2.0"))) << "a rollout learnt from the cluster";
  EXPECT_FALSE(look(rollout("0.2.0")));
  EXPECT_TRUE(look(rollout("0.2.0", true))) << "the rollout stopped";
  EXPECT_TRUE(look(rollout("0.3.0", true))) << "another offer";

  ASSERT_TRUE(write_file_atomic(stop, std::string_view()));
  EXPECT_TRUE(look(rollout("0.3.0", true))) << "a stop asked for";
  EXPECT_FALSE(look(rollout("0.3.0", true)));
}

}  // namespace
