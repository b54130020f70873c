// Devices join running members on loopback: a ticket made through the control API's joining port,
// the owner's yes through AnswerJoin, the new member in every member's agreed state and told to the
// others by gossip; a code for a batch puts its devices into a group; wrong, used and expired
// tickets and a code past its devices are refused with their texts.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "members.hpp"
#include "tavrin/common/encoding.hpp"
#include "tavrin/common/task_group.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/device/cluster_records.hpp"
#include "tavrin/joining/join.hpp"
#include "tavrin/membership/invitation.hpp"
#include "tavrin/membership/join_frame.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/service/root/ports.hpp"
#include "tavrin/service/root/service.hpp"
#include "tavrin/test_support/device_profile.hpp"
#include "tavrin/test_support/loopback.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::root {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;
using network::Task;
using system_test::eventually;
using system_test::stop;

// Runs joins between live services in one process, mixing the joining device's real flow with
// handmade exchanges that can send a wrong proof. A background task answers the join questions, so
// a join finishes without a person. The first member makes the tickets and codes; the second must
// be serving before the batch step, because that step checks the new device on both. Agreed state
// and peer lists change in the background, so the test mostly polls them instead of reading them
// once.
v1::DeviceInfo device_named(std::string name, v1::Platform platform) {
  v1::DeviceInfo d;
  d.name = std::move(name);
  d.platform = platform;
  d.cpu_model = "cpu";
  d.cpu_cores = 2;
  d.memory_total_bytes = 1ull << 32;
  return d;
}

// Returns void because ASSERT_TRUE leaves the function with a plain return. A failure here ends
// only this helper, not the test that called it.
void make_cluster(const fs::path& data) {
  auto id_of = [](const fs::path& dir) -> Result<NodeId> {
    // The id comes from the key kept in the folder's node.key, so loading the same file later
    // gives the same member.
    auto key = network::load_or_create_node_key(dir / "node.key");
    if (!key) return std::unexpected(key.error());
    return key->id();
  };
  ASSERT_TRUE(device::create_home_cluster(data, "Home", device_named("first", v1::PLATFORM_LINUX),
                                          {}, id_of));
  // The administrator confirmed their presence at this computer just now.
  std::ofstream(data / "presence") << now_unix_ms() / 1000;
}

// Says yes to every join question of the service, through its joining port as the panel would.
Task<void> confirm_every_join(std::shared_ptr<status::EventReceiver> events,
                              std::shared_ptr<api::JoiningPort> api) {
  // Ends when the event stream gives an empty value; other kinds of event are skipped.
  while (auto e = co_await events->next()) {
    auto* question = std::get_if<event::JoinQuestion>(&*e);
    if (!question) continue;
    v1::AnswerJoinRequest answer;
    answer.joiner.emplace().ed25519_public_key =
        Bytes(question->id.bytes.begin(), question->id.bytes.end());
    answer.matches = true;
    auto answered = api->answer_join(answer);
    // A failed EXPECT is recorded and the loop goes on, so one bad answer doesn't leave later
    // joiners without a yes.
    EXPECT_TRUE(answered && answered->waited);
  }
}

// One join exchange by hand from a fresh device: `proof` replaces the right proof when given.
struct RawJoin {
  // Stays empty when connecting, opening the stream, writing or reading failed; reason_of turns
  // that into "no answer".
  std::optional<v1::JoinResponse> response;
  std::optional<network::CloseInfo> closed;
};
// The ticket is held by reference across suspensions, so the caller must keep it alive until the
// task is done; awaiting the call directly does that.
Task<RawJoin> raw_join(const membership::Ticket& ticket,
                       std::optional<Bytes> proof = std::nullopt) {
  RawJoin out;
  auto endpoint = test_support::bind_loopback(co_await boost::asio::this_coro::executor);
  if (!endpoint) co_return out;
  network::NodeAddr addr{ticket.inviter, ticket.direct_addrs, {}};
  auto connection = co_await endpoint->connect(addr, std::string(network::kAlpnJoin));
  if (connection) {
    v1::JoinRequest request;
    request.device = device_named("stranger", v1::PLATFORM_LINUX);
    // The proof is made from the ticket's secret and this endpoint's own id, so it has to be
    // worked out after the endpoint is bound.
    const auto right = membership::join_proof(ticket.one_time_secret, endpoint->id());
    request.secret_proof = proof ? *proof : Bytes(right.begin(), right.end());
    if (auto stream = co_await connection->open_stream()) {
      tavrin::joining::JoinStream js{*stream};
      if (co_await membership::write_join_message(js, request)) {
        auto answer = co_await membership::read_join_message<v1::JoinResponse>(js);
        if (answer) out.response = std::move(*answer);
      }
    }
    // Read before this side closes the connection, so the result can't come from the close with
    // "done" below.
    out.closed = connection->close_info();
    connection->close(0, "done");
  }
  // The endpoint stays up for another 50 ms, which leaves time for the close to go out before the
  // endpoint itself is closed.
  co_await network::sleep_for(milliseconds(50));
  endpoint->close();
  co_return out;
}

// The joining device's own flow, as `tavrin-node join` runs it.
Task<Result<device::ClusterMembership>> join(fs::path data, membership::Ticket ticket,
                                             std::string name, v1::Platform platform) {
  // The parameters are taken by value so that the coroutine owns them while it is suspended, and
  // can move them on.
  auto device = device_named(std::move(name), platform);
  tavrin::joining::SymbolsReporter quiet;
  co_return co_await tavrin::joining::join_with_ticket(std::move(data), std::move(ticket),
                                                       std::move(device), std::move(quiet));
}

std::string reason_of(const RawJoin& join) {
  return join.response ? join.response->reason : "no answer";
}

// A ticket that can't be decoded records a failure and gives back an empty ticket, as ASSERT can't
// be used in a function that returns a value.
membership::Ticket ticket_of(const v1::CreateTicketResponse& response) {
  auto ticket = membership::decode_join_ticket(response.qr_payload);
  EXPECT_TRUE(ticket.has_value());
  return ticket ? *ticket : membership::Ticket{};
}

bool has_member(const NodeService& service, const NodeId& id) {
  return service.log.consensus->agreed().members.contains(to_hex(id.bytes));
}
std::string group_of(const NodeService& service, const NodeId& id) {
  // The state is kept in a local so that the iterator, the end it is compared with and the group
  // read from it belong to one object.
  const auto agreed = service.log.consensus->agreed();
  auto it = agreed.people.find(to_hex(id.bytes));
  // The text for a missing person differs from "lab" and from an empty group, so a poll for "lab"
  // goes on until the person is there.
  return it == agreed.people.end() ? std::string("(no person)") : it->second.group;
}

TEST(Joining, DevicesJoinRunningMembersAndBadTicketsAreRefused) {
  test_support::TempFolder first_dir, second_dir, third_dir, fourth_dir;
  make_cluster(first_dir.path);
  // Declared outside the coroutine so that the pool outlives the services that are given its
  // executor.
  boost::asio::thread_pool blocking(2);
  test_support::run_async(
      [&]() -> Task<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        // The profile is kept before the device is moved into the options; after the move it could
        // no longer be relied on.
        auto start = [&](const fs::path& data, v1::DeviceInfo device) {
          test_support::keep_device_profile(data, device);
          return start_service(ServiceOptions{data, std::move(device), test_support::loopback(),
                                              false, milliseconds(1000)},
                               blocking.get_executor());
        };
        auto first = co_await start(first_dir.path, device_named("first", v1::PLATFORM_LINUX));
        CO_ASSERT_TRUE(first.has_value());
        auto& a = *first->service;
        auto api = node_api_ports(first->service);
        TaskGroup owner(executor);
        // Has to run before the first join, which waits for the owner's yes.
        owner.spawn(confirm_every_join(a.events.subscribe(executor), api.joining));
        CO_ASSERT_TRUE(co_await eventually([&] { return has_member(a, a.id()); }));

        // No ticket open yet: the connection is closed before any answer.
        {
          // Filled in by hand because no ticket has been made yet; the inviter and its addresses
          // are enough to connect.
          membership::Ticket none;
          none.inviter = a.id();
          none.direct_addrs = a.peers.endpoint->direct_addresses();
          auto refused = co_await raw_join(none);
          EXPECT_FALSE(refused.response);
          CO_ASSERT_TRUE(refused.closed.has_value());
          EXPECT_EQ(refused.closed->code, 404u);
          EXPECT_EQ(refused.closed->reason, "no open invitation");
        }

        // A second computer joins with a ticket and serves.
        v1::CreateTicketRequest ask;
        ask.ttl_seconds = 600;
        auto made = api.joining->create_ticket(ask);
        CO_ASSERT_TRUE(made.has_value());
        const auto ticket = ticket_of(*made);
        auto joined = co_await join(second_dir.path, ticket, "second", v1::PLATFORM_LINUX);
        CO_ASSERT_TRUE(joined.has_value());
        EXPECT_EQ(joined->cluster_name, "Home");
        // A new device sends the right proof for its own id here, so the refusal is about the
        // ticket being used, not about the secret.
        const auto used = co_await raw_join(ticket);
        EXPECT_EQ(reason_of(used), "this ticket is already in use");
        // Started only after the join, on the folder that the join was given.
        auto second = co_await start(second_dir.path, device_named("second", v1::PLATFORM_LINUX));
        CO_ASSERT_TRUE(second.has_value());
        auto& b = *second->service;
        CO_ASSERT_TRUE(
            co_await eventually([&] { return has_member(a, b.id()) && has_member(b, b.id()); }));
        EXPECT_TRUE(a.peers.members->contains(b.id()));

        // Wrong and late proofs.
        made = api.joining->create_ticket(ask);
        CO_ASSERT_TRUE(made.has_value());
        const auto wrong_ticket = ticket_of(*made);
        // Parentheses give 32 bytes of value 7; braces would give two bytes, 32 and 7.
        const auto wrong = co_await raw_join(wrong_ticket, Bytes(32, 7));
        EXPECT_EQ(reason_of(wrong), "this is not the ticket's secret");
        ask.ttl_seconds = 1;
        made = api.joining->create_ticket(ask);
        CO_ASSERT_TRUE(made.has_value());
        // The ticket lives 1000 ms, so a wait of 1300 ms leaves 300 ms to spare. The proof sent
        // afterwards is right, which leaves age as the reason.
        co_await network::sleep_for(milliseconds(1300));
        const auto late_ticket = ticket_of(*made);
        const auto late = co_await raw_join(late_ticket);
        EXPECT_EQ(reason_of(late), "this ticket has expired");

        // A code for one device of the group "lab": its device lands in the group on every member,
        // and the second member hears of it by gossip; a further device finds the code spent.
        consensus::state::Change lab{
            consensus::state::change::SetGroup{"lab", consensus::state::Group{}}};
        auto grouped = co_await a.log.consensus->cluster_log->submit_change(lab);
        // An empty result means success here, unlike the other calls in this test.
        CO_ASSERT_TRUE(!grouped.has_value());
        v1::CreateBatchRequest batch;
        batch.name = " lab machines ";
        // The spaces around the name and group are deliberate: the group is looked up as "lab"
        // further down, so it must have been trimmed on the way.
        batch.group = " lab";
        batch.devices = 1;
        batch.hours = 2;
        auto code = api.joining->create_batch(batch);
        CO_ASSERT_TRUE(code.has_value());
        EXPECT_TRUE(code->qr_svg.empty());
        const auto code_ticket = ticket_of(*code);
        // Two hours are 7'200'000 ms; comparing with 7'000'000 allows 200 seconds between making
        // the code and this check.
        EXPECT_GT(code_ticket.expires_unix_ms, now_unix_ms() + 7'000'000);
        auto third = co_await join(third_dir.path, code_ticket, "third", v1::PLATFORM_ANDROID);
        CO_ASSERT_TRUE(third.has_value());
        // Reads the id of the device that has just joined. The third device is never started as a
        // service, so only the two running members are asked about it.
        auto third_key = network::load_or_create_node_key(third_dir / "node.key");
        CO_ASSERT_TRUE(third_key.has_value());
        const NodeId c = third_key->id();
        CO_ASSERT_TRUE(
            co_await eventually([&] { return b.peers.members->contains(c); }, seconds(20)));
        CO_ASSERT_TRUE(co_await eventually([&] { return has_member(a, c) && has_member(b, c); }));
        CO_ASSERT_TRUE(co_await eventually(
            [&] { return group_of(a, c) == "lab" && group_of(b, c) == "lab"; }));
        // The batch allowed one device and the third took that place. The full flow puts "joining:
        // " before the reason, which raw_join shows bare.
        auto fourth = co_await join(fourth_dir.path, code_ticket, "fourth", v1::PLATFORM_LINUX);
        CO_ASSERT_TRUE(!fourth.has_value());
        EXPECT_EQ(fourth.error().message, "joining: this ticket is already in use");

        co_await stop(*second);
        co_await stop(*first);
        // Closed last, because the task that answers joins runs in this group until then.
        co_await owner.close();
      },
      seconds(300), milliseconds(300));
  blocking.join();
}

}  // namespace
}  // namespace tavrin::service::root
