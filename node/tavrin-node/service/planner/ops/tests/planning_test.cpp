// The planner over the service's views: what it copies, and a pass over them.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tavrin/common/time.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/service/planner/planning.hpp"
#include "tavrin/test_support/plan_stage.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::planner {
namespace {

using test_support::wire;

// 8 layers of 256 MiB, described by a header alone.
store::WindowedModel two_gib_model() {
  // Nothing is read from disk here: the header fields and tensor ranges are filled in by hand, so
  // the planner sees sizes without any weights behind them.
  store::GgufFile f;
  f.metadata.emplace_back("general.architecture", std::string("llama"));
  // This count agrees with the eight tensors built below, one per block, named blk.0 to blk.7.
  f.metadata.emplace_back("llama.block_count", std::uint32_t(8));
  f.data_start = 4096;
  std::uint64_t at = f.data_start;
  for (int i = 0; i < 8; ++i) {
    store::GgufTensor t;
    t.name = "blk." + std::to_string(i) + ".ffn_up.weight";
    t.begin = at;
    // The assignment runs from right to left: the position moves on by 256 MiB first, and its new
    // value becomes the tensor's end. The first tensor covers 4096 to 268439552 and the next
    // begins at that same byte, so the tensors leave no gaps.
    t.end = at += 256ull << 20;
    f.tensors.push_back(t);
  }
  f.data_end = at;
  store::Hash hash;
  // A fixed pattern stands in for a digest. It is not computed from any content, so two calls give
  // models with the same hash.
  hash.bytes.fill(7);
  return *store::open_model_window("two", hash, std::move(f));
}

// The views a device without the cluster log keeps of itself and one other member.
struct Views {
  // The board takes an executor of the test's io_context, which is declared before the Views and
  // so is destroyed after them.
  explicit Views(boost::asio::any_io_executor executor) : board(std::move(executor)) {}
  NodeId self = network::NodeKey::generate().id();
  NodeId other = network::NodeKey::generate().id();
  core::PlanBoard board;
  // Members are initialised in declaration order, so self and other have to stay above this line
  // for the set to receive real ids.
  std::shared_ptr<network::MemberSet> members =
      std::make_shared<network::MemberSet>(std::vector<NodeId>{self, other});
  std::shared_ptr<status::DeviceTable> devices = std::make_shared<status::DeviceTable>("devices");
  std::shared_ptr<status::Named<std::map<NodeId, v1::Telemetry>>> telemetry =
      std::make_shared<status::Named<std::map<NodeId, v1::Telemetry>>>("telemetry");
  std::shared_ptr<status::Named<std::map<NodeId, status::MeasuredLink>>> links =
      std::make_shared<status::Named<std::map<NodeId, status::MeasuredLink>>>("links");
  std::shared_ptr<status::Named<std::map<std::string, std::string>>> owners =
      std::make_shared<status::Named<std::map<std::string, std::string>>>("owners");
  Planner planner;

  // The cluster log and the model store are null, so a pass works from the tables the test fills
  // in by hand. The layer ratios come from this struct's own planner.
  PlanningParts parts() const {
    return PlanningParts{.self = self,
                         .log = {},
                         .cluster_log = nullptr,
                         .board = board,
                         .members = members,
                         .models = nullptr,
                         .devices = devices,
                         .telemetry = telemetry,
                         .links = links,
                         .owners = owners,
                         .layer_ratios = planner.layer_ratios()};
  }
};

TEST(Planning, APassOverTheServicesViews) {
  boost::asio::io_context io;
  Views service(io.get_executor());
  // The list is kept in the order the member set returns it, because the views are later compared
  // with it element by element.
  const std::vector<NodeId> members = service.members->list();
  ASSERT_EQ(members.size(), 2u);
  const NodeId other = service.other;

  // Both devices get the same memory: 4 GiB in total with 3 GiB offered. Together that is 6 GiB,
  // which leaves room for the 2 GiB of layers and what a run needs beside them.
  for (const NodeId& id : members) {
    v1::DeviceInfo info;
    info.name = "desk";
    info.platform = v1::PLATFORM_LINUX;
    info.cpu_model = "cpu";
    info.cpu_cores = 2;
    info.memory_total_bytes = 1ull << 32;
    v1::Accelerator cpu;
    cpu.backend = v1::BACKEND_CPU;
    // The bandwidths differ, 100 against 20, so the two processors are not equal candidates.
    cpu.measured_bandwidth_gbps = id == other ? 100 : 20;
    info.accelerators.push_back(cpu);
    v1::Telemetry t;
    t.unix_ms = now_unix_ms();
    t.memory_offered_bytes = 3ull << 30;
    t.thermal = v1::THERMAL_STATE_NOMINAL;
    service.devices->with([&](auto& d) { d[id] = info; });
    service.telemetry->with([&](auto& m) { m[id] = t; });
  }
  status::MeasuredLink link;
  link.sample.peer = wire(other);
  link.sample.rtt_ms = 4;
  // The table is keyed by the far end of the link, and this node has no entry for itself.
  service.links->with([&](auto& l) { l[other] = link; });

  const PlanningParts parts = service.parts();
  const PlanningViews views = planning_views(parts);
  EXPECT_EQ(views.self, service.self);
  EXPECT_EQ(views.members, members);
  EXPECT_EQ(views.devices.size(), 2u);
  EXPECT_EQ(views.telemetry.size(), 2u);
  // An assertion rather than an expectation, because the at() on the next line would throw if the
  // entry were absent.
  ASSERT_EQ(views.links.count(other), 1u);
  EXPECT_EQ(views.links.at(other).rtt_ms, 4);
  EXPECT_FALSE(views.has_agreed);  // no cluster log here: no member filter
  EXPECT_FALSE(views.current);
  EXPECT_GE(views.step_scale, 1.0);
  EXPECT_GT(views.now_ms, 0);

  PlanRequest request;
  request.version = 2;
  // The limit bounds the solver's search; build_plan hands the same limit to the ring passes and
  // the backup solves.
  request.limit.seconds = 30;
  auto built = plan_model_run(parts, two_gib_model(), request);
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(built->plan.version, 2u);
  ASSERT_FALSE(built->plan.stages.empty());
  // No telemetry here lists a held model, so plan_source has no sign that this node holds just a
  // part, and it names the planner itself.
  EXPECT_EQ(built->plan.source->ed25519_public_key, wire(service.self).ed25519_public_key);
  // Nothing was submitted or published.
  EXPECT_FALSE(service.board.current());

  // More than both offer together: the sentence says so.
  service.telemetry->with([&](auto& m) {
    // Now the two offer 2 GiB together. The layers alone take 8 times 256 MiB, which is all of it,
    // so nothing is left for the rest of the run.
    for (auto& [id, t] : m) t.memory_offered_bytes = 1ull << 30;
  });
  // The same parts are used again, and the refusal shows that the pass reads the tables afresh
  // instead of keeping the earlier figures.
  auto refused = plan_model_run(parts, two_gib_model(), request);
  ASSERT_FALSE(refused);
  // Just the beginning is compared: build_plan appends a hint after a semicolon, and the byte
  // figures may change with the estimates.
  EXPECT_TRUE(refused.error().message.starts_with("it does not fit: the model needs "))
      << refused.error().message;
}

}  // namespace
}  // namespace tavrin::service::planner
