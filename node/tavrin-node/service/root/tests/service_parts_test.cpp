// The door announcement, refusals, the task set and setting the device's budget.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "tavrin/consensus/state/agreed.hpp"
#include "tavrin/device/budget.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/service/joining/door.hpp"
#include "tavrin/service/root/ask_handler.hpp"
#include "tavrin/service/root/fetch_parts.hpp"
#include "tavrin/service/root/handlers.hpp"
#include "tavrin/service/root/ports.hpp"
#include "tavrin/service/root/service.hpp"
#include "tavrin/service/root/tasks.hpp"
#include "tavrin/service/root/tensor_gate.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin;
using namespace tavrin::service::root;

// The text is the prefix "door:" and the name without the white space around it, and the whole of
// it is held to 200 bytes. A name of blanks leaves the bare prefix.
TEST(Door, AnnouncementText) {
  EXPECT_EQ(service::joining::door_announcement_text("   "), "door:");
  EXPECT_EQ(service::joining::door_announcement_text("  Kitchen \n"), "door:Kitchen");
  // The limit counts the prefix too: 5 bytes of "door:" and 195 of the 300 letters make 200.
  EXPECT_EQ(service::joining::door_announcement_text(std::string(300, 'a')).size(), 200u);
  // "é" (two bytes) would cross the 200-byte line: it goes whole.
  std::string name = std::string(194, 'a') + "\xc3\xa9" + "b";
  // The prefix and the 194 letters take 199 bytes, and the two bytes of "é" would end at 201. The
  // cut falls before the character, and the "b" after it does not move up into the free byte.
  EXPECT_EQ(service::joining::door_announcement_text(name), "door:" + std::string(194, 'a'));
}

// The handlers that reach the service through its slot show whether it is there yet.
TEST(Handlers, DebugTextsShowTheirSlot) {
  // One slot is shared by the four handlers, so a single fill below changes the text of all of
  // them. It holds a weak pointer, so the slot does not keep the service alive.
  auto slot = std::make_shared<SetOnce<std::weak_ptr<NodeService>>>();
  const TensorHandler tensor(slot);
  const AskHandler ask(slot);
  const JoinHandler join(slot);
  const BlobsHandler blobs(slot);
  const network::ProtocolHandler* handlers[] = {&tensor, &ask, &join, &blobs};
  const char* names[] = {"TensorHandler", "AskHandler", "JoinHandler", "BlobsHandler"};
  for (std::size_t i = 0; i < std::size(handlers); ++i)
    EXPECT_EQ(handlers[i]->debug(), std::string(names[i]) + "(OnceCell(<uninit>))");
  // Fills the slot with an empty weak pointer: the text tells whether the slot was filled, not
  // whether a service is still alive behind it.
  slot->fill({});
  for (std::size_t i = 0; i < std::size(handlers); ++i)
    EXPECT_EQ(handlers[i]->debug(), std::string(names[i]) + "(OnceCell((Weak)))");
}

TEST(Backend, AMemberKeepsTheDefaultsOfDevicesOfNoCluster) {
  // There is no service behind these ports, so each call checked here has to answer without
  // reaching for one.
  auto ports = node_api_ports(nullptr);
  test_support::run_async([&]() -> network::Task<void> {
    const Refusal doors{"this device is already in a cluster", RefusalKind::failed_precondition};
    const Refusal member{"this device belongs to a cluster already",
                         RefusalKind::failed_precondition};
    EXPECT_EQ((co_await ports.joining->list_doors()).error(), doors);
    v1::CreateClusterRequest create;
    EXPECT_EQ((co_await ports.joining->create_cluster(create)).error(), member);
    v1::JoinClusterRequest join;
    // A join answers with a stream, so its refusal arrives as the first item and not as the result
    // of the call; after that one error the stream ends.
    auto stream = co_await ports.joining->join_cluster(join);
    auto item = co_await stream.next();
    CO_ASSERT_TRUE(item && !item->has_value());
    EXPECT_EQ(item->error(), member);
    EXPECT_FALSE(co_await stream.next());
  });
  EXPECT_EQ(ports.models->list_catalog().models.size(), 7u);
  // Only the two ends of the list are pinned, so an operation added in the middle does not fail
  // here, but one put before GetCluster or after Ask does.
  EXPECT_EQ(api::kClusterOperations.front(), "GetCluster");
  EXPECT_EQ(api::kClusterOperations.back(), "Ask");
}

// The counts show what each flag adds to the 13 names that are there without either: the first
// flag brings one (14), the second five (18), and both together six (19).
TEST(BackgroundTasks, SetDependsOnDiscoveryAndRaft) {
  auto phone = background_task_names(false, false);
  ASSERT_EQ(phone.size(), 13u);
  EXPECT_EQ(phone.back(), kAdminViewFollower);
  auto computer = background_task_names(true, true);
  ASSERT_EQ(computer.size(), 19u);
  // These two indexes pin the order as well as the content: a name inserted earlier in the list
  // shifts them.
  EXPECT_EQ(computer[11], kDiscoveryJoinTask);
  EXPECT_EQ(computer[14], kFollowClusterState);
  EXPECT_EQ(background_task_names(false, true).size(), 18u);
  // The anchor task comes with the serve command's hooks, not as one of these.
  EXPECT_EQ(std::ranges::count(computer, std::string_view("anchor_task")), 0);
  EXPECT_EQ(background_task_names(true, false).size(), 14u);
}

namespace {

// A service of a phone (no cluster log) on a data folder of its own, built on the test's loop.
std::shared_ptr<NodeService> service_on(boost::asio::any_io_executor executor,
                                        const std::filesystem::path& data) {
  // The key is new on each call, the membership is empty and no cluster key is held, so the tests
  // below can rely only on the id, the plans and the budget.
  IdentityPart identity{network::NodeKey::generate(), {}, std::nullopt};
  return std::make_shared<NodeService>(executor, std::move(identity), StoresPart{}, PeersPart{},
                                       data, v1::DeviceInfo{});
}

// Fills in nothing but the node, so what a plan means in these tests comes from the order of its
// stages and the ids in them.
v1::Stage stage_of(const NodeId& node) {
  v1::Stage s;
  s.node = v1::NodeId{Bytes(node.bytes.begin(), node.bytes.end())};
  return s;
}

v1::Budget memory_budget(std::uint64_t bytes) {
  v1::Budget b;
  b.memory_bytes = bytes;
  return b;
}

}  // namespace

TEST(SetBudget, WritesTheFileSwapsTheBudgetAndWakesThePublisher) {
  test_support::TempFolder dir;
  test_support::run_async([&]() -> network::Task<void> {
    auto service = service_on(co_await boost::asio::this_coro::executor, dir.path);
    auto device_port = node_api_ports(service).device;
    // The captured text is fetched before any assertion that can leave the coroutine; otherwise
    // standard output would stay captured after a failure.
    testing::internal::CaptureStdout();
    auto answer = co_await device_port->set_budget(memory_budget(4ull << 30));
    const std::string printed = testing::internal::GetCapturedStdout();
    CO_ASSERT_TRUE(answer.has_value());
    // No budget was set before, hence "none"; 4 << 30 bytes read as 4.00 GiB, and a budget that
    // names no cores is shown as all of them.
    EXPECT_EQ(printed, "The budget changed: none \u2192 4.00 GiB, all cores.\n");
    EXPECT_EQ(device::read_budget(dir.path), memory_budget(4ull << 30));
    EXPECT_EQ(service->device.budget.copy(), memory_budget(4ull << 30));
    EXPECT_FALSE(service->device.handing_away.load());
    // This is the check that the publisher is woken: if set_budget had not raised the signal, the
    // wait would not end here.
    co_await service->announce.wait();  // raised: ends at once

    // A budget that does not check changes neither the file nor the service's copy.
    v1::Budget bad;
    // A share of 2 lies outside the range from 0 to 1, and the refusal repeats the value that was
    // given.
    bad.gpu_share = 2;
    testing::internal::CaptureStdout();
    auto refused = co_await device_port->set_budget(bad);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    CO_ASSERT_TRUE(!refused.has_value());
    EXPECT_EQ(refused.error(),
              (Refusal{"a GPU share is between 0 and 1, not 2", RefusalKind::invalid_argument}));
    EXPECT_EQ(device::read_budget(dir.path), memory_budget(4ull << 30));
    EXPECT_EQ(service->device.budget.copy(), memory_budget(4ull << 30));
  });
}

TEST(SetBudget, ALowerOfferHandsThePartAwayUnlessTheDeviceIsTheHead) {
  test_support::TempFolder dir;
  test_support::run_async([&]() -> network::Task<void> {
    auto service = service_on(co_await boost::asio::this_coro::executor, dir.path);
    auto device_port = node_api_ports(service).device;
    const NodeId other = network::NodeKey::generate().id();
    // The counter gives the three plans of this test the versions 1, 2 and 3, and each publication
    // has to be accepted.
    std::uint64_t version = 0;
    auto follow = [&](std::vector<NodeId> nodes) {
      v1::PlacementPlan plan;
      plan.version = ++version;
      for (const auto& n : nodes) plan.stages.push_back(stage_of(n));
      EXPECT_TRUE(service->plans.publish_plan(std::move(plan)));
    };
    // The budget is taken by value, so it lives in the coroutine's own frame, and the lambda is a
    // named local because its coroutine uses the captures after the call has returned.
    auto set = [&](v1::Budget b) -> network::Task<std::string> {
      testing::internal::CaptureStdout();
      auto answer = co_await device_port->set_budget(std::move(b));
      std::string printed = testing::internal::GetCapturedStdout();
      EXPECT_TRUE(answer.has_value());
      co_return printed;
    };
    const std::string handing =
        "It offers less than its part of the running model holds: the part goes to the "
        "other devices.\n";

    // A later stage of the plan: one byte is less than half the memory that no budget offered.
    follow({other, service->id()});
    // The device stands second in the plan, so it is not the head and may give its part up. The
    // offer falls from no limit to one byte, which prints the notice and raises the flag.
    std::string printed = co_await set(memory_budget(1));
    EXPECT_NE(printed.find("The budget changed: none \u2192 "), std::string::npos) << printed;
    EXPECT_NE(printed.find(handing), std::string::npos) << printed;
    EXPECT_TRUE(service->device.handing_away.load());
    // A budget that does not lower the offer clears it.
    printed = co_await set(v1::Budget{});
    EXPECT_EQ(printed.find(handing), std::string::npos) << printed;
    EXPECT_FALSE(service->device.handing_away.load());

    // The head keeps its part: only the budget-changed line, and the flag is cleared.
    service->device.handing_away.store(true);
    // Now the device is the first stage, which makes it the head. The budget was emptied just
    // before, so one byte is a lowering again and only the place in the plan differs from the
    // first case.
    follow({service->id(), other});
    printed = co_await set(memory_budget(1));
    EXPECT_EQ(printed.find(handing), std::string::npos) << printed;
    EXPECT_FALSE(service->device.handing_away.load());

    // A device that runs no stage hands nothing away.
    follow({other});
    // Puts the offer back to no limit first. The budget still stands at one byte from the step
    // before, so setting one byte again would lower nothing and the check would prove nothing.
    co_await set(v1::Budget{});
    printed = co_await set(memory_budget(1));
    EXPECT_EQ(printed.find(handing), std::string::npos) << printed;
    EXPECT_FALSE(service->device.handing_away.load());
  });
}

// Builds the agreed state up one piece at a time: the refusal comes only when the device has a
// person entry, the entry names a group and that group exists.
TEST(SetBudget, ADeviceOfAGroupIsRefused) {
  consensus::state::Agreed agreed;
  const std::string me(64, 'a');
  EXPECT_FALSE(refusal_for_group_device(agreed, me));  // no person entry
  agreed.people[me] = consensus::state::Person{};
  EXPECT_FALSE(refusal_for_group_device(agreed, me));  // a person without a group
  agreed.people[me].group = "lab";
  EXPECT_FALSE(refusal_for_group_device(agreed, me));  // the group no longer exists
  agreed.groups["lab"] = consensus::state::Group{};
  EXPECT_EQ(refusal_for_group_device(agreed, me),
            (Refusal{"this device is in a group: its administrator sets its hours",
                     RefusalKind::permission_denied}));
  EXPECT_FALSE(refusal_for_group_device(agreed, std::string(64, 'b')));  // another device's entry
}
