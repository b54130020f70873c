// The anchor task's start on a device that may not be the anchor, and the model that the task
// takes as running: the main plan's model when the plan decodes, has a stage and names a model.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fstream>

#include "tavrin/v1/plan.hpp"

#include "tavrin/common/encoding.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/service/anchor/task.hpp"
#include "tavrin/service/node/service.hpp"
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

// Without the marker that `serve --anchor` leaves, or without the cluster key and the log, the
// task ends at once and says nothing.
TEST(AnchorTask, EndsAtOnceOnADeviceThatMayNotBeTheAnchor) {
  test_support::TempFolder dir;
  boost::asio::io_context io;
  using namespace tavrin::service::node;
  IdentityPart identity{network::NodeKey::generate(), device::ClusterMembership{}, std::nullopt};
  PeersPart peers;
  peers.members = std::make_shared<network::MemberSet>(std::vector<NodeId>{identity.id()});
  auto service = std::make_shared<NodeService>(io.get_executor(), std::move(identity), StoresPart{}, std::move(peers),
                                               dir.path, v1::DeviceInfo{});
  for (bool marked : {false, true}) {
    SCOPED_TRACE(marked);
    if (marked) std::ofstream(dir.path / "anchor.wanted");
    bool ended = false;
    testing::internal::CaptureStderr();
    boost::asio::co_spawn(io, anchor_task(service, store::HubSource{}), [&](std::exception_ptr) { ended = true; });
    io.run_for(std::chrono::seconds(5));
    io.restart();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(ended);
  }
}
