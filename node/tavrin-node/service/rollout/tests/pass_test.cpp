// The update pass against a cluster state held in the test: the offer and stop files that the
// command line leaves, with no rollout, a running one and a stopped one; the failed-update report;
// and this device's download, started from the state as the pass leaves it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tavrin/common/files.hpp"
#include "tavrin/common/json_io.hpp"
#include "tavrin/service/rollout/kept.hpp"
#include "tavrin/service/rollout/pass.hpp"
#include "tavrin/service/rollout/turn.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin;
using namespace tavrin::service::rollout;
namespace cs = tavrin::consensus::state;
namespace fs = std::filesystem;

namespace {

// The clock of this file, in milliseconds. A rollout held before the pass is dated one second
// earlier, so since_ms tells a rollout taken during the pass from one that was there already.
constexpr std::int64_t kNow = 1'700'000'000'000;

// Two offers made here differ in nothing but the version, so the version argument alone decides
// whether an offer file matches the running rollout.
cs::Offer offer(std::string version) {
  return cs::Offer{std::move(version),
                   "notes",
                   {cs::File{"linux-x86_64", "setup", std::string(64, 'a'), 10, "sig"}},
                   2};
}

enum class State { none, running, stopped };

// What the pass can see and do, with a record of what it did. Taken changes are applied to the
// state as the cluster would apply them.
struct Cluster {
  std::optional<cs::Rollout> update;
  std::vector<cs::UpdatingMember> devices;
  // A text set here is what the matching submit step returns as its refusal. The change is still
  // recorded in people or direct, but not applied to update.
  std::optional<std::string> refuse_people, refuse_direct;
  bool turn = false;
  std::vector<cs::Change> people, direct;
  std::vector<cs::Rollout> fetches;
  std::ostringstream errors;

  // With State::none the held offer is ignored, which is why such cases can pass an offer with an
  // empty version.
  Cluster(State state, const cs::Offer& held) {
    if (state != State::none) update = cs::Rollout{held, kNow - 1000, state == State::stopped};
  }

  // An accepted offer replaces the whole rollout, so a stopped one runs again, dated kNow. The
  // stop and failure changes only set the flag and need a rollout to be held, since update is
  // dereferenced.
  void apply(const cs::Change& change) {
    if (auto o = change.get<cs::change::OfferUpdate>()) update = cs::Rollout{o->offer, kNow, false};
    if (change.get<cs::change::StopUpdate>() || change.get<cs::change::UpdateFailed>())
      update->stopped = true;
  }

  // The steps capture this, so the Cluster must outlive the pass. rollout and devices hand out
  // copies of what is held at the moment of the call, so a change accepted earlier in the same
  // pass shows up in a later call.
  RolloutSteps steps() {
    RolloutSteps s;
    s.rollout = [this] { return update; };
    s.devices = [this] { return devices; };
    s.submit_people = [this](cs::Change c) -> network::Task<std::optional<std::string>> {
      people.push_back(c);
      if (!refuse_people) apply(c);
      co_return refuse_people;
    };
    s.submit = [this](cs::Change c) -> network::Task<std::optional<std::string>> {
      direct.push_back(c);
      if (!refuse_direct) apply(c);
      co_return refuse_direct;
    };
    s.my_turn = [this](const cs::Rollout&) { return turn; };
    s.start_fetch = [this](cs::Rollout r) { fetches.push_back(std::move(r)); };
    s.now_ms = [] { return kNow; };
    // Both arguments are the same stream, so a test finds the reported text in one string.
    s.errors = service::core::Output(errors, errors);
    return s;
  }

  void pass(const fs::path& data) {
    // The folder and the steps are parameters of the coroutine and not captures, so its frame owns
    // them while it is suspended. It returns true only to give run_to_value a value once
    // update_pass has ended.
    test_support::run_to_value([](fs::path d, RolloutSteps s) -> network::Task<bool> {
      co_await update_pass(std::move(d), std::move(s));
      co_return true;
    }(data, steps()));
  }
};

// "offer.json" as the update command writes it: indented.
void leave_offer(const fs::path& data, const cs::Offer& o) {
  json::Writer w(true);
  write_json(w, o);
  ASSERT_TRUE(write_file_atomic(offer_path(data), w.str()));
}

// The folder is made first because std::ofstream does not create missing folders. The file stays
// empty: its presence is the whole request.
void leave_stop(const fs::path& data) {
  fs::create_directories(updates_path(data));
  std::ofstream(stop_path(data)).flush();
}

}  // namespace

TEST(UpdatePass, AnOfferFileIsSubmittedUnlessTheSameOfferRunsAndStaysWhenRefused) {
  struct Case {
    const char* what;
    State state;
    std::string held_version;
    std::optional<std::string> refusal;
    bool submitted, file_stays;
  };
  // Only an identical offer that still runs goes without a submission: "2.0" held and "2.0" in the
  // file leave people empty and the file removed. The same "2.0" once stopped is submitted again.
  // The file outlives the pass only when the submission is refused, so a later pass still finds
  // it.
  const std::vector<Case> cases{
      {"no rollout", State::none, "", std::nullopt, true, false},
      {"the same offer runs", State::running, "2.0", std::nullopt, false, false},
      {"the same offer was stopped", State::stopped, "2.0", std::nullopt, true, false},
      {"another offer runs", State::running, "1.0", std::nullopt, true, false},
      {"waiting for a key", State::none, "", "waiting for an Tavrin Key", true, true},
      {"not an admin", State::running, "1.0", "only an admin changes people and tokens", true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempFolder data;
    Cluster cluster(c.state, offer(c.held_version));
    cluster.refuse_people = c.refusal;
    leave_offer(data.path, offer("2.0"));
    cluster.pass(data.path);
    // This has to be an ASSERT, since people[0] is read below.
    ASSERT_EQ(cluster.people.size(), c.submitted ? 1u : 0u);
    if (c.submitted) {
      auto* o = cluster.people[0].get<cs::change::OfferUpdate>();
      ASSERT_TRUE(o);
      EXPECT_EQ(o->offer, offer("2.0"));
    }
    EXPECT_EQ(fs::exists(offer_path(data.path)), c.file_stays);
    // An offer goes through submit_people, where a person's right to make it can be refused, and
    // not through the device's own submit.
    EXPECT_TRUE(cluster.direct.empty());
  }
}

TEST(UpdatePass, AnOfferFileThatIsNoOfferIsLeftAlone) {
  test_support::TempFolder data;
  Cluster cluster(State::none, offer(""));
  // This is valid JSON, but files is a string where an offer has a list. The pass must neither
  // submit it nor remove it.
  ASSERT_TRUE(write_file_atomic(offer_path(data.path),
                                std::string_view(R"({"version":"2.0","files":"none"})")));
  cluster.pass(data.path);
  EXPECT_TRUE(cluster.people.empty());
  EXPECT_TRUE(fs::exists(offer_path(data.path)));
}

TEST(UpdatePass, AStopFileStopsARunningRolloutAndIsDroppedWhenThereIsNone) {
  struct Case {
    const char* what;
    State state;
    std::optional<std::string> refusal;
    bool submitted, file_stays;
  };
  // A stop with nothing running has no effect to wait for, so its file goes without a submission.
  // As with offers, only a refusal keeps the file.
  const std::vector<Case> cases{
      {"no rollout", State::none, std::nullopt, false, false},
      {"stopped already", State::stopped, std::nullopt, false, false},
      {"running", State::running, std::nullopt, true, false},
      {"running, refused", State::running, "waiting for an Tavrin Key", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempFolder data;
    Cluster cluster(c.state, offer("1.0"));
    cluster.refuse_people = c.refusal;
    leave_stop(data.path);
    cluster.pass(data.path);
    ASSERT_EQ(cluster.people.size(), c.submitted ? 1u : 0u);
    if (c.submitted) {
      EXPECT_TRUE(cluster.people[0].get<cs::change::StopUpdate>());
    }
    EXPECT_EQ(fs::exists(stop_path(data.path)), c.file_stays);
  }
}

TEST(UpdatePass, ADeviceStuckOnTheOfferedVersionIsReportedOnce) {
  const std::string stuck(64, 'c');
  // The limit is 30 minutes, 1'800'000 ms. The first device began about 83 minutes ago but already
  // runs "2.0", so age alone does not make it stuck; the second is one second short; the last two
  // are overdue.
  const std::vector<cs::UpdatingMember> devices{
      {std::string(64, 'a'), "2.0", "2.0", kNow - 5'000'000},  // updated
      {std::string(64, 'b'), "1.0", "2.0", kNow - 1'799'000},  // 29 min 59 s
      {stuck, "1.0", "2.0", kNow - 1'800'000},
      {std::string(64, 'd'), "1.0", "2.0", kNow - 9'000'000},
  };
  test_support::TempFolder data;
  {
    Cluster cluster(State::running, offer("2.0"));
    cluster.devices = {devices[0], devices[1]};
    cluster.pass(data.path);
    EXPECT_TRUE(cluster.direct.empty());
  }
  {
    // Overdue devices are in the list this time, but a rollout that is stopped has nothing left to
    // stop.
    Cluster cluster(State::stopped, offer("2.0"));
    cluster.devices = devices;
    cluster.pass(data.path);
    EXPECT_TRUE(cluster.direct.empty());
  }
  Cluster cluster(State::running, offer("2.0"));
  cluster.devices = {devices[0], devices[1], devices[2], devices[3]};
  // The refusal brings out the error line checked below. It also leaves the held rollout running,
  // so the single report is not owed to a stop that took effect.
  cluster.refuse_direct = "no such update is being offered";
  cluster.pass(data.path);
  ASSERT_EQ(cluster.direct.size(), 1u);
  auto* failed = cluster.direct[0].get<cs::change::UpdateFailed>();
  ASSERT_TRUE(failed);
  // Two devices are overdue and either may be named; what is fixed is that one pass sends one
  // report.
  EXPECT_TRUE(failed->member == stuck || failed->member == std::string(64, 'd')) << failed->member;
  EXPECT_EQ(failed->version, "2.0");
  EXPECT_EQ(cluster.errors.str(),
            "tavrin: stopping the update failed: no such update is being offered\n");
}

TEST(UpdatePass, TheDownloadStartsFromTheStateThePassLeaves) {
  test_support::TempFolder data;
  // Not this device's turn: nothing starts.
  Cluster waiting(State::running, offer("1.0"));
  waiting.pass(data.path);
  EXPECT_TRUE(waiting.fetches.empty());
  // The offer taken in this pass is the one downloaded.
  Cluster cluster(State::running, offer("1.0"));
  cluster.turn = true;
  leave_offer(data.path, offer("2.0"));
  cluster.pass(data.path);
  ASSERT_EQ(cluster.fetches.size(), 1u);
  EXPECT_EQ(cluster.fetches[0].offer.version, "2.0");
  // The held "1.0" was dated kNow - 1000, so kNow shows that the download was given the state read
  // after the offer was applied.
  EXPECT_EQ(cluster.fetches[0].since_ms, kNow);
  // Every pass while the turn lasts starts it again; the download settles whether it has work.
  cluster.pass(data.path);
  // The offer file went with the first pass, so this second start comes from the held rollout
  // alone.
  EXPECT_EQ(cluster.fetches.size(), 2u);
}
