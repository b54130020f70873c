// Plans over gossip: which Plan and ClusterPlan messages a device takes, by the versions, whether
// it follows the log, whether it saw a cluster-signed plan, the cluster key's signature and its
// place in a plan of another ring.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tavrin/network/identity.hpp"
#include "tavrin/protocol/signed_bytes.hpp"
#include "tavrin/service/gossip/apply.hpp"
#include "tavrin/service/gossip/plans.hpp"

using namespace tavrin;
using namespace tavrin::service::gossip;

namespace {

// Drives plan messages through apply_gossip with a table of cases, each giving the plan held, the
// plan received, the device's situation and the expected result. For each case the loop builds new
// parts whose plan callbacks work on local variables, applies one message, and then compares the
// held plan, the public_plan flag and the events sent. A second test rebuilds the bytes under a
// cluster plan's signature by hand and verifies them with the cluster's key.
v1::PlacementPlan plan_of(std::uint64_t version, std::uint32_t ring = 0,
                          std::optional<NodeId> node = std::nullopt) {
  v1::PlacementPlan plan;
  plan.version = version;
  plan.ring = ring;
  if (node)
    plan.stages.emplace_back().node.emplace().ed25519_public_key.assign(node->bytes.begin(),
                                                                        node->bytes.end());
  return plan;
}

// How the plan travels. Plain goes as a bare plan; the other three go as a signed cluster plan, of
// which one loses the last signature byte and one is signed by a key that is not the cluster's.
enum class Form { Plain, Cluster, ClusterShortSignature, ClusterOtherKey };

// The first six fields set the scene, the last two are the expectations. `public_before` and
// `public_after` are the public_plan flag, which is separate from `taken`: a well-signed cluster
// plan sets it even when the plan itself is refused, unless the device follows the log.
struct Case {
  std::string name;
  std::optional<v1::PlacementPlan> current;
  v1::PlacementPlan incoming;
  Form form = Form::Plain;
  bool follows_log = false;
  bool public_before = false;
  bool taken = false;
  bool public_after = false;
};

}  // namespace

TEST(PlansOverGossip, WhichPlansADeviceTakes) {
  const auto cluster_key = membership::ClusterKey::generate();
  const auto other_key = membership::ClusterKey::generate();
  const NodeId self = network::NodeKey::generate().id();
  const NodeId other = network::NodeKey::generate().id();
  // The version limits are seen from a held 4: 65,540 is 65,536 ahead and is taken, 70,000 is
  // 69,996 ahead and is refused. With nothing held there is no step to measure, so 90,000 passes.
  // Cluster plans also depend on their place: within ring 0 a plan without stages is taken, but a
  // move to ring 1, or a first plan, that lists only another device is not.
  const std::vector<Case> cases{
      {"the first plan, whatever its version", std::nullopt, plan_of(90'000), Form::Plain, false,
       false, true, false},
      {"one version ahead", plan_of(4), plan_of(5), Form::Plain, false, false, true, false},
      {"ahead by the largest step", plan_of(4), plan_of(65'540), Form::Plain, false, false, true,
       false},
      {"too far ahead", plan_of(4), plan_of(70'000), Form::Plain, false, false, false, false},
      {"older", plan_of(4), plan_of(3), Form::Plain, false, false, false, false},
      {"the same version", plan_of(4), plan_of(4), Form::Plain, false, false, false, false},
      {"a device in the log's membership", plan_of(4), plan_of(5), Form::Plain, true, false, false,
       false},
      {"after a cluster plan", plan_of(4), plan_of(5), Form::Plain, false, true, false, true},
      {"a cluster plan, same ring", plan_of(4), plan_of(5), Form::Cluster, false, false, true,
       true},
      {"a cluster plan over plain ones seen", plan_of(4), plan_of(5), Form::Cluster, false, true,
       true, true},
      {"a cluster plan in the log's membership", plan_of(4), plan_of(5), Form::Cluster, true, false,
       false, false},
      {"a cluster plan, 63-byte signature", plan_of(4), plan_of(5), Form::ClusterShortSignature,
       false, false, false, false},
      {"a cluster plan signed by another key", plan_of(4), plan_of(5), Form::ClusterOtherKey, false,
       false, false, false},
      {"a cluster plan of a new ring without this device", plan_of(4), plan_of(5, 1, other),
       Form::Cluster, false, false, false, true},
      {"a cluster plan of a new ring with this device", plan_of(4), plan_of(5, 1, self),
       Form::Cluster, false, false, true, true},
      {"a first cluster plan without this device", std::nullopt, plan_of(5, 0, other),
       Form::Cluster, false, false, false, true},
      {"a cluster plan too far ahead", plan_of(4), plan_of(70'000), Form::Cluster, false, false,
       false, true},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    // Stands in for the device's plan: `current` reads it and `publish` replaces it, so the check
    // below sees what the message did.
    std::optional<v1::PlacementPlan> held = c.current;
    bool published = false;
    GossipParts parts;
    parts.cluster_id = cluster_key.id();
    parts.events = std::make_shared<service::status::EventChannel>();
    auto receiver = parts.events->subscribe(io.get_executor());
    parts.plans.self = self;
    parts.plans.follows_log = [&] { return c.follows_log; };
    parts.plans.current = [&] { return held; };
    parts.plans.publish = [&](v1::PlacementPlan plan) {
      // Takes only a version above the held one: with 4 held, 4 or 3 returns false and leaves
      // `held` and `published` alone.
      if (held && plan.version <= held->version) return false;
      held = std::move(plan);
      published = true;
      return true;
    };
    parts.plans.public_plan->store(c.public_before);

    VerifiedGossip message;
    // The sender is neither this device nor the cluster key, so a cluster plan is judged by the
    // signature inside it and not by who passed it on.
    message.sender = other;
    if (c.form == Form::Plain) {
      message.payload.set_plan(c.incoming);
    } else {
      auto signed_plan =
          sign_cluster_plan(c.form == Form::ClusterOtherKey ? other_key : cluster_key, c.incoming);
      if (c.form == Form::ClusterShortSignature) signed_plan.signature.pop_back();
      message.payload.set_cluster_plan(std::move(signed_plan));
    }
    apply_gossip(parts, message);

    EXPECT_EQ(published, c.taken) << c.name;
    // Compares whole plans, so a refused message must leave the old plan unchanged, or still none
    // where none was held.
    EXPECT_EQ(held, c.taken ? std::optional(c.incoming) : c.current) << c.name;
    EXPECT_EQ(parts.plans.public_plan->load(), c.public_after) << c.name;
    // A taken plan is a Plan event; nothing else is said.
    receiver->close();
    std::vector<service::status::ServiceEvent> events;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          while (auto e = co_await receiver->next()) events.push_back(std::move(*e));
        },
        boost::asio::detached);
    io.run();
    // Fatal on purpose: events.front() below needs the one event to be there.
    ASSERT_EQ(events.size(), c.taken ? 1u : 0u) << c.name;
    if (c.taken) {
      EXPECT_EQ(std::get<service::status::event::Plan>(events.front()).plan, c.incoming) << c.name;
    }
  }
}

TEST(PlansOverGossip, TheClusterSignatureCoversThePrefixAndThePlanBytes) {
  const auto key = membership::ClusterKey::generate();
  const auto plan = plan_of(3);
  const auto signed_plan = sign_cluster_plan(key, plan);
  // The message carries the plan's encoded bytes, the same bytes that the signature covers.
  EXPECT_EQ(signed_plan.plan, plan.encode_to_bytes());
  // The cluster id is read as a node id because verify_signature takes its public key in that
  // form.
  auto cluster = network::node_id_from_bytes(key.id().bytes);
  ASSERT_TRUE(cluster.has_value());
  // Puts prefix and plan bytes together here instead of asking the signing code for them, so a
  // change of the prefix's place or of the signed bytes makes this test fail.
  Bytes text(protocol::kClusterPlanSignedPrefix.begin(), protocol::kClusterPlanSignedPrefix.end());
  text.insert(text.end(), signed_plan.plan.begin(), signed_plan.plan.end());
  EXPECT_TRUE(network::verify_signature(*cluster, text, signed_plan.signature));
}
