// The set-up service of a device of no cluster: the doors it hears, the answers of its backend,
// creating a cluster and the joined signal, and a ticket that does not read.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <deque>

#include "setup_fixture.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/device/state_store.hpp"
#include "tavrin/service/root/setup.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::root {
namespace {

namespace fs = std::filesystem;
using namespace test_fixture;
using Kind = network::DiscoveryEvent::Kind;

std::shared_ptr<SetupState> setup_state(boost::asio::any_io_executor executor,
                                        const fs::path& data) {
  SetupOptions options;
  // With discovery off, the doors a test sees are only those it feeds in itself; knocks go out
  // from a loopback port that the system picks.
  options.local_discovery = false;
  options.knock_from = *network::parse_socket_addr("127.0.0.1:0");
  auto state = new_setup_state(std::move(executor), data, computer("new box"), options);
  EXPECT_TRUE(state.has_value());
  return *state;
}

std::vector<std::string> door_names(const v1::ListDoorsResponse& doors) {
  std::vector<std::string> names;
  for (const auto& d : doors.doors) names.push_back(d.name);
  return names;
}

TEST(SetupDoors, TheListenerKeepsTheDoorsThatRecordsAnnounce) {
  test_support::TempFolder dir;
  const NodeId a = network::NodeKey::generate().id(), b = network::NodeKey::generate().id();
  test_support::run_async([&]() -> network::Task<void> {
    auto state = setup_state(co_await boost::asio::this_coro::executor, dir.path);
    SetupJoining backend(state);
    // Events are handed out one at a time; the test looks between them.
    std::deque<network::DiscoveryEvent> script;
    auto step = [&](Kind kind, const NodeId& id, std::optional<std::string> data) {
      script.push_back(
          network::DiscoveryEvent{kind, network::DiscoveredNode{id, {}, std::move(data)}});
    };
    // Stands in for the network: it waits until the test has queued an event and hands out the
    // oldest one. The event is copied before it is removed from the queue.
    DiscoveryEvents next = [&]() -> network::Task<Result<network::DiscoveryEvent>> {
      while (script.empty()) co_await network::sleep_for(std::chrono::milliseconds(5));
      auto e = script.front();
      script.pop_front();
      co_return e;
    };
    // The listener runs beside the test on the same loop, so it makes progress only while the test
    // is waiting for something.
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, listen_for_doors(state, next),
                          boost::asio::detached);
    // Queues the given steps from left to right, lets the listener take them all and returns the
    // names then listed.
    auto names_after = [&](auto&&... steps) -> network::Task<std::vector<std::string>> {
      (steps(), ...);
      while (!script.empty()) co_await network::sleep_for(std::chrono::milliseconds(5));
      // An empty script shows only that the last event was taken; this pause gives the listener
      // time to act on it.
      co_await network::sleep_for(std::chrono::milliseconds(20));
      co_return door_names(*co_await backend.list_doors());
    };
    using V = std::vector<std::string>;
    V names = co_await names_after([&] { step(Kind::found, a, "door:"); });
    // One door with an empty name, not an empty list: the bare prefix is already an announcement.
    EXPECT_EQ(names, V{""});
    // Records that carry no door: another prefix, a capital D, none at all.
    names = co_await names_after([&] { step(Kind::found, b, "Door:Home"); },
                                 [&] { step(Kind::found, b, "door"); });
    EXPECT_EQ(names, V{""});
    names = co_await names_after([&] { step(Kind::changed, b, "door:Lab"); });
    // Only the count is compared here: the nameless door of `a` is still listed beside Lab.
    EXPECT_EQ(names.size(), 2u);
    // A record whose door closed, and one lost, leave the list.
    names = co_await names_after([&] { step(Kind::changed, a, std::nullopt); });
    EXPECT_EQ(names, V{"Lab"});
    names = co_await names_after([&] { step(Kind::lost, b, std::nullopt); });
    EXPECT_TRUE(names.empty());
    // Once the device joined, the listener takes no more.
    state->set_joined();
    // `names_after` returns only once the script is empty, so the late event is still taken from
    // it; it just adds no door.
    names = co_await names_after([&] { step(Kind::found, a, "door:Late"); });
    EXPECT_TRUE(names.empty());
  });
}

TEST(SetupBackend, AnswersForADeviceOfNoCluster) {
  test_support::TempFolder dir;
  test_support::run_async([&]() -> network::Task<void> {
    auto state = setup_state(co_await boost::asio::this_coro::executor, dir.path);
    auto joining = std::make_shared<SetupJoining>(state);
    const api::Ports ports = setup_ports(joining);
    auto cluster = co_await ports.cluster->get_cluster();
    CO_ASSERT_TRUE(cluster.has_value());
    // Even without a cluster the answer describes one: it has no name, and this device is its only
    // member.
    EXPECT_EQ(cluster->cluster->this_node->ed25519_public_key,
              Bytes(state->id.bytes.begin(), state->id.bytes.end()));
    CO_ASSERT_EQ(cluster->cluster->devices.size(), 1u);
    EXPECT_EQ(cluster->cluster->devices[0].name, "new box");
    EXPECT_TRUE(cluster->cluster->name.empty());
    // The same refusal is expected from each operation below that needs a cluster, whether it
    // answers directly or has to be awaited.
    const Refusal none{"this device belongs to no cluster yet", RefusalKind::failed_precondition};
    v1::CreateTicketRequest ticket;
    EXPECT_EQ(ports.joining->create_ticket(ticket).error(), none);
    v1::CreateBatchRequest batch;
    EXPECT_EQ(ports.joining->create_batch(batch).error(), none);
    // The model-serving documents of the data folder, their defaults while no file is there.
    EXPECT_EQ(ports.names->api_features(),
              R"({"stream":true,"tools":true,"json":true,"embeddings":true,"request_mb":8})");
    EXPECT_EQ(ports.names->model_names(), R"({"names":[],"unknown":"main"})");
    EXPECT_EQ(ports.names->model_style("any"),
              R"({"temperature":null,"max_tokens":null,"stop":[],"instruction":""})");
    // (named requests: g++ 12 frees temporaries of an awaited expression twice)
    v1::RemoveMemberRequest remove;
    EXPECT_EQ((co_await ports.cluster->remove_member(remove)).error(), none);
    v1::OpenDoorRequest open;
    EXPECT_EQ((co_await ports.joining->open_door(open)).error(), none);

    // A knock at a door of the wrong length, or one not heard, fails the same way.
    v1::KnockDoorRequest knock;
    // One byte short of the 32 that a node id has.
    knock.node.emplace().ed25519_public_key = Bytes(31, 7);
    auto short_id = co_await ports.joining->knock_door(knock);
    CO_ASSERT_TRUE(!short_id.has_value());
    EXPECT_EQ(short_id.error().message, "that door is no longer heard on this network");
    // This id has the right length, but no door was heard from it. The message is the same as for
    // the malformed one.
    knock.node->ed25519_public_key = Bytes(state->id.bytes.begin(), state->id.bytes.end());
    EXPECT_EQ((co_await ports.joining->knock_door(knock)).error().message,
              "that door is no longer heard on this network");
    // The person's word on symbols when no door join waits.
    v1::AnswerJoinRequest answer;
    answer.joiner.emplace().ed25519_public_key =
        Bytes(state->id.bytes.begin(), state->id.bytes.end());
    // The answer is not an error: it succeeds and says through `waited` that no join was there to
    // receive it.
    answer.matches = true;
    EXPECT_FALSE(joining->answer_door_symbols(answer)->waited);
  });
}

TEST(SetupBackend, AJoinWithATicketThatDoesNotReadYieldsOneError) {
  test_support::TempFolder dir;
  test_support::run_async([&]() -> network::Task<void> {
    auto state = setup_state(co_await boost::asio::this_coro::executor, dir.path);
    SetupJoining backend(state);
    v1::JoinClusterRequest request;
    // The word is there but the colon is not, so the text fails at the prefix, before anything in
    // it could be used.
    request.ticket = "  TAVRIN \n";
    auto stream = co_await backend.join_cluster(request);
    auto first = co_await stream.next();
    CO_ASSERT_TRUE(first && !first->has_value());
    EXPECT_EQ(first->error(),
              (Refusal{"ticket: it does not start with TAVRIN:", RefusalKind::invalid_argument}));
    EXPECT_FALSE(co_await stream.next());
    // A failed join leaves the signal down, so the device stays in set-up and can try again.
    EXPECT_FALSE(state->joined.is_set());
  });
}

TEST(SetupBackend, CreatingEndsSetUpOnceAndASecondCreationIsAPrecondition) {
  test_support::TempFolder dir;
  // A folder that cannot be made fails; the signal stays down and set-up goes on.
  ASSERT_TRUE(write_file_atomic(dir / "blocked", std::string_view("x")));
  test_support::run_async([&]() -> network::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto blocked = setup_state(executor, dir.path);
    // The folder is changed after the state was made, so that only the creation fails: "blocked"
    // is a plain file, and no folder can be made beneath it.
    blocked->data = dir / "blocked" / "data";
    SetupJoining blocked_backend(blocked);
    v1::CreateClusterRequest unnamed;
    auto failed = co_await blocked_backend.create_cluster(unnamed);
    CO_ASSERT_TRUE(!failed.has_value());
    EXPECT_EQ(failed.error().kind, RefusalKind::invalid_argument);
    EXPECT_FALSE(blocked->joined.is_set());

    // A second state on a folder of its own, so the failed attempt leaves nothing behind that
    // could affect this one.
    auto state = setup_state(executor, dir / "box");
    SetupJoining backend(state);
    // A wait that began before the creation ends with it.
    bool woke = false;
    // The lambda captures by reference; `state` and `woke` are still alive when it resumes,
    // because the test goes on only after it has seen `woke`.
    boost::asio::co_spawn(
        executor,
        [&]() -> network::Task<void> {
          co_await state->joined.wait();
          woke = true;
        },
        boost::asio::detached);
    v1::CreateClusterRequest request;
    // A name of blanks counts as no name; the default that takes its place is checked on disk at
    // the end.
    request.name = "   ";
    CO_ASSERT_TRUE((co_await backend.create_cluster(request)).has_value());
    EXPECT_TRUE(state->joined.is_set());
    // The signal is already up, but the waiting coroutine needs a turn of the loop before it can
    // set `woke`.
    CO_ASSERT_TRUE(co_await eventually([&] { return woke; }, std::chrono::seconds(5)));
    // The same request again: the membership written by the first call makes it a failed
    // precondition instead of a second cluster.
    auto again = co_await backend.create_cluster(request);
    CO_ASSERT_TRUE(!again.has_value());
    EXPECT_EQ(again.error().kind, RefusalKind::failed_precondition);
    EXPECT_NE(again.error().message.find("already belongs"), std::string::npos)
        << again.error().message;
  });
  // Opened anew after the run has ended, so the name is read from what the creation stored and not
  // from the state in memory.
  auto store = device::open_state_store(dir / "box");
  ASSERT_TRUE(store.has_value());
  auto membership = device::read_membership(*store);
  // Two layers to check: the read itself can fail, and a store that reads well can hold no
  // membership.
  ASSERT_TRUE(membership.has_value() && membership->has_value());
  EXPECT_EQ((*membership)->cluster_name, "Home cluster");
}

TEST(SetupBackend, FailuresAreClassedByTheirWords) {
  // A precondition error keeps its class, while an error made from a text alone counts as an
  // invalid argument, the kind the blocked folder gave above.
  EXPECT_EQ(setup_error(Error(ErrorKind::Precondition, "this device already belongs to Home")).kind,
            RefusalKind::failed_precondition);
  EXPECT_EQ(setup_error(Error("ticket: no cluster")).kind, RefusalKind::invalid_argument);
}

}  // namespace
}  // namespace tavrin::service::root
