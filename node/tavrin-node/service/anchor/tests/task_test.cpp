// The anchor task's start on a device that may not be the anchor, the model that the task takes
// as running (the main plan's model when the plan decodes, has a stage and names a model), its
// fetch of the chosen model from a hub, and the givers' owners that the anchor keeps.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fstream>
#include <stdexcept>

#include "tavrin/v1/plan.hpp"

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/common/task_group.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/network/run.hpp"
#include "tavrin/service/anchor/task.hpp"
#include "tavrin/service/runs/models_ops.hpp"
#include "tavrin/standins/hub.hpp"
#include "tavrin/store/model_store.hpp"
#include "tavrin/test_support/gguf_model.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin;
using namespace tavrin::service::anchor;

TEST(AnchorTask, TheRunningModelIsTheMainPlansModel) {
  v1::PlacementPlan plan;
  plan.version = 3;
  auto& model = plan.model.emplace();
  model.name = "tiny";
  model.blake3 = Bytes(32, 0x5c);
  plan.stages.emplace_back();
  consensus::state::Agreed agreed;
  agreed.plan = plan.encode_to_bytes();
  EXPECT_EQ(running_model(agreed), to_hex(Bytes(32, 0x5c)));

  struct Case {
    const char* what;
    std::optional<Bytes> bytes;
  };
  v1::PlacementPlan no_stage = plan;
  no_stage.stages.clear();
  v1::PlacementPlan no_model = plan;
  no_model.model.reset();
  v1::PlacementPlan unnamed = plan;
  unnamed.model->name.clear();
  for (const Case& c : std::vector<Case>{{"no plan", std::nullopt},
                                         {"not a plan", Bytes{0xff, 0xff, 0xff}},
                                         {"no stage", no_stage.encode_to_bytes()},
                                         {"no model", no_model.encode_to_bytes()},
                                         {"a model without a name", unnamed.encode_to_bytes()}}) {
    SCOPED_TRACE(c.what);
    agreed.plan = c.bytes;
    EXPECT_EQ(running_model(agreed), std::nullopt);
  }
}

namespace {

// A device without the model store's neighbours: only its pulls go somewhere, into `models` as
// tasks of `errands` (none: the store is not open).
class PullOnly final : public AnchorSiblings {
 public:
  PullOnly(boost::asio::any_io_executor executor, std::shared_ptr<store::ModelStore> models,
           TaskGroup& errands)
      : executor_(std::move(executor)), models_(std::move(models)), errands_(errands) {}
  void apply_member(const v1::Member&) override {}
  network::Task<void> start_model(v1::RunModelRequest, std::string&) override { co_return; }
  api::AskStream ask(v1::AskRequest) override { throw std::logic_error("no question is asked"); }
  std::optional<api::StepChannel<v1::PullModelResponse>::Stream> pull(
      v1::PullModelRequest request, store::HubSource hub) override {
    if (!models_) return std::nullopt;
    return service::runs::pull_model(errands_, executor_,
                                     service::runs::store_pull(models_, std::move(hub)),
                                     std::move(request), true);
  }

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<store::ModelStore> models_;
  TaskGroup& errands_;
};

// The anchor of a device alone in its cluster that holds neither the cluster key nor the cluster
// log: its data folder, its model store (none: not open), whose pulls run as `errands`, and the
// terminal for its lines.
std::shared_ptr<Anchor> device_anchor(boost::asio::any_io_executor executor,
                                      const std::filesystem::path& data,
                                      std::shared_ptr<store::ModelStore> models,
                                      TaskGroup& errands) {
  const auto key = std::make_shared<const network::NodeKey>(network::NodeKey::generate());
  AnchorHandles handles{
      .self = key->id(),
      .data = data,
      .cluster_key = nullptr,
      .cluster_log = nullptr,
      .key = key,
      .endpoint = nullptr,
      .members = std::make_shared<network::MemberSet>(std::vector<NodeId>{key->id()}),
      .sender = nullptr,
      .store = nullptr,
      .plans = service::core::PlanBoard(executor),
      .output = service::core::Output(),
  };
  return std::make_shared<Anchor>(std::move(handles),
                                  std::make_shared<PullOnly>(executor, std::move(models), errands),
                                  std::map<std::string, std::string>());
}

}  // namespace

// Without the marker that `serve --anchor` leaves, or without the cluster key and the log, the
// task ends at once and says nothing.
TEST(AnchorTask, EndsAtOnceOnADeviceThatMayNotBeTheAnchor) {
  test_support::TempFolder dir;
  boost::asio::io_context io;
  TaskGroup errands(io.get_executor());
  const auto anchor = device_anchor(io.get_executor(), dir.path, nullptr, errands);
  for (bool marked : {false, true}) {
    SCOPED_TRACE(marked);
    if (marked) std::ofstream(dir.path / "anchor.wanted");
    bool ended = false;
    testing::internal::CaptureStderr();
    boost::asio::co_spawn(io, anchor_task(anchor, store::HubSource{}),
                          [&](std::exception_ptr) { ended = true; });
    io.run_for(std::chrono::seconds(5));
    io.restart();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(ended);
  }
}

// The chosen hub file comes into the model store and its hash into "anchor.model", the hash the
// store shows for it; a file the hub lacks says so and leaves the record without a hash; a choice
// changed during the fetch stays as it was chosen.
TEST(AnchorTask, FetchesTheChosenModelFromTheHubAndKeepsItsHash) {
  test_support::TempFolder dir;
  standins::HubStandin hub(dir.path);
  const Bytes model = test_support::make_gguf({.layers = 3}, 5);
  hub.put_file("org/tiny", "Tiny.gguf", model);
  auto opened = store::open_model_store_in(dir.path / "models");
  ASSERT_TRUE(opened) << opened.error().message;
  auto models = std::make_shared<store::ModelStore>(std::move(*opened));
  const std::filesystem::path data = dir.path / "data";
  std::filesystem::create_directories(data);
  boost::asio::io_context io;
  TaskGroup errands(io.get_executor());
  const auto anchor = device_anchor(io.get_executor(), data, models, errands);
  const store::HubSource source{hub.address(), hub.ca_file()};
  // The fetch runs on the service's own loop.
  auto fetched_on_loop = [&](const AnchorModel& record) {
    bool wrote = false;
    EXPECT_TRUE(network::run_to_end(
        io,
        [&]() -> network::Task<void> {
          auto fetching = fetch_chosen_model(anchor, record, source);
          wrote = co_await std::move(fetching);
        },
        std::chrono::seconds(60)));
    io.restart();
    return wrote;
  };

  const AnchorModel chosen{"tiny", "", "org/tiny", "Tiny.gguf", std::nullopt};
  write_anchor_model(data, chosen);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(fetched_on_loop(chosen));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "tavrin: the anchor fetches tiny\n");
  auto listed = service::runs::list_models(*models);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->models.size(), 1u);
  AnchorModel fetched = chosen;
  fetched.hash = listed->models[0].blake3;
  EXPECT_EQ(read_anchor_model(data), fetched);

  const AnchorModel missing{"gone", "", "org/tiny", "gone.gguf", std::nullopt};
  write_anchor_model(data, missing);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(fetched_on_loop(missing));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tavrin: the anchor fetches gone\ntavrin: the anchor could not fetch gone: " +
                hub.address() + "/org/tiny/resolve/main/gone.gguf: 404 Not Found\n");
  EXPECT_EQ(read_anchor_model(data), missing);

  // The centre chose another model while this one was coming: its record is not overwritten.
  const AnchorModel newer{"other", "", "org/other", "o.gguf", std::nullopt};
  write_anchor_model(data, newer);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(fetched_on_loop(chosen));
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_anchor_model(data), newer);
}

// The owners read at the start stay; a new owner joins them in memory and in "owners.json", the
// newest owner of a device counts, and an empty owner changes nothing.
TEST(AnchorOwners, KeptInMemoryAndInTheirFile) {
  test_support::TempFolder dir;
  boost::asio::io_context io;
  TaskGroup errands(io.get_executor());
  Anchor anchor(device_anchor(io.get_executor(), dir.path, nullptr, errands)->handles(), nullptr,
                {{"aa", "bob"}});
  auto file = [&] {
    auto text = read_text_file(dir.path / "owners.json", 1 << 20);
    return text ? *text : std::string("(none)");
  };
  using Map = std::map<std::string, std::string>;
  EXPECT_EQ(anchor.owners().copy(), (Map{{"aa", "bob"}}));
  EXPECT_EQ(file(), "(none)");
  anchor.record_owner("cc", "carol");
  anchor.record_owner("bb", "alice");
  anchor.record_owner("cc", "dave");
  anchor.record_owner("dd", "");
  const Map kept{{"aa", "bob"}, {"bb", "alice"}, {"cc", "dave"}};
  EXPECT_EQ(anchor.owners().copy(), kept);
  EXPECT_EQ(file(), R"({"aa":"bob","bb":"alice","cc":"dave"})");
}
