// What verified gossip changes: the views, the address book, the state store's members table, the
// member set and the events; with a real state store in a fresh folder.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tavrin/common/encoding.hpp"
#include "tavrin/service/gossip/apply.hpp"
#include "tavrin/service/ledger/receipts.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin;
using namespace tavrin::service::gossip;
namespace event = tavrin::service::status::event;

namespace {

// Calls apply_gossip and apply_member directly, with no network, and compares the fixture's parts
// before and after. SetUp wires the parts around one io_context, which runs only inside the
// helpers that drain the events or wait for the store's writer. A test therefore applies its
// messages first and then reads the results through those helpers. State in memory, such as the
// member set and the address book, is read straight after the call.
Bytes bytes_of(const NodeId& id) { return Bytes(id.bytes.begin(), id.bytes.end()); }

// A sender that records whom it was asked to join.
struct RecordingSender : network::GossipSender {
  network::Task<Result<void>> broadcast(Bytes) override { co_return Result<void>{}; }
  void join_peers(std::vector<NodeId> peers) override {
    // Appends rather than replaces, so a second request to join the same peer would show up as a
    // longer list.
    joined.insert(joined.end(), peers.begin(), peers.end());
  }
  std::vector<NodeId> joined;
};

// The member set starts with `self` and `peer` but not `fresh`, so a test sees an admission by the
// id of `fresh` appearing in it. Fields are destroyed in reverse order, which keeps `io` alive
// until the parts and the receiver on it are gone.
struct ApplyGossip : ::testing::Test {
  boost::asio::io_context io;  // first: the timers of the parts below run on it
  test_support::TempFolder folder;
  membership::ClusterKey cluster_key = membership::ClusterKey::generate();
  network::NodeKey self = network::NodeKey::generate();
  network::NodeKey peer = network::NodeKey::generate();   // a member that talks
  network::NodeKey fresh = network::NodeKey::generate();  // a device let in elsewhere
  std::optional<consensus::state::Agreed> agreed;         // none: a device without the log
  std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
  GossipParts parts;
  std::shared_ptr<service::status::EventReceiver> receiver;

  void SetUp() override {
    auto store = device::open_state_store(folder.path);
    ASSERT_TRUE(store) << store.error().message;
    parts.store = std::make_shared<device::StateStore>(std::move(*store));
    parts.members = std::make_shared<network::MemberSet>(std::vector<NodeId>{self.id(), peer.id()});
    parts.lookup = std::make_shared<network::AddressBook>();
    // Reads the fixture's field at each call, so a test can set `agreed` after SetUp and the next
    // message is judged by the new state.
    parts.agreed = [this] { return agreed; };
    parts.cluster_id = cluster_key.id();
    parts.relays = {network::Relay{"https://relay.example:443", std::nullopt}};
    parts.events = std::make_shared<service::status::EventChannel>();
    parts.status = std::make_shared<service::status::StatusPart>();
    parts.announce = std::make_shared<service::status::Announce>(io.get_executor());
    parts.sender = sender;
    // Subscribed before the test body runs, so the receiver is in place for the first event.
    receiver = parts.events->subscribe(io.get_executor());
  }

  // The events sent since the last call.
  std::vector<service::status::ServiceEvent> events() {
    // Closing first lets next() hand out what is queued and then return empty. On an open receiver
    // the loop would wait for more, and io.run() could not come back.
    receiver->close();
    std::vector<service::status::ServiceEvent> out;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          while (auto e = co_await receiver->next()) out.push_back(std::move(*e));
        },
        boost::asio::detached);
    io.run();
    // A context that ran out of work stays stopped, and a later run() would return at once;
    // restart() makes it usable for the next helper call.
    io.restart();
    // The closed receiver is spent; a new one collects the events for the next call.
    receiver = parts.events->subscribe(io.get_executor());
    return out;
  }

  // The token is really issued by the fixture's cluster key for `id`, so the message is acceptable
  // until a test spoils it. Of the two addresses only the first parses, so a record made from this
  // message holds one.
  v1::Member member_message(const NodeId& id, std::string name) {
    v1::Member m;
    m.id.emplace().ed25519_public_key = bytes_of(id);
    auto token = membership::issue_membership_token(cluster_key, id,
                                                    {membership::MemberRight::Node}, 1'700'000'000);
    EXPECT_TRUE(token);
    m.membership_token = *token;
    m.joined_unix_ms = 1'700'000'000'000;
    m.direct_addresses = {"10.0.0.7:7700", "not an address"};
    auto& d = m.device.emplace();
    d.name = std::move(name);
    return m;
  }

  // Builds the VerifiedGossip by hand: no envelope is encoded and no signature checked. The
  // payload is passed by value, so a test can alter its own and apply it again.
  void apply(const NodeId& from, v1::GossipPayload payload) {
    apply_gossip(parts, VerifiedGossip{std::move(payload), from, 1});
  }

  // A member's stored record, once the writes handed to the store's writer so far are done.
  std::optional<device::MemberRecord> stored(const NodeId& id) {
    // The job does nothing itself. It takes its turn behind the writes already handed over, so
    // once it is done load_members sees them; reading without it could miss a record still waiting
    // to be written.
    boost::asio::co_spawn(
        io,
        [this]() -> boost::asio::awaitable<void> {
          auto writing = device::written_in_turn(
              *parts.store, [](const device::StateStore&) { return Result<void>{}; });
          (void)co_await std::move(writing);
        },
        boost::asio::detached);
    io.run();
    io.restart();
    auto all = device::load_members(*parts.store);
    EXPECT_TRUE(all);
    for (auto& r : *all)
      if (r.id == id) return r;
    return std::nullopt;
  }
};

}  // namespace

// Two messages of one sender leave a single record with the later time, 6, but each of them is an
// event.
TEST_F(ApplyGossip, TelemetryReplacesTheSendersRecordAndIsAnEvent) {
  v1::GossipPayload p;
  p.set_telemetry().unix_ms = 5;
  apply(peer.id(), p);
  p.telemetry()->unix_ms = 6;
  apply(peer.id(), p);
  auto held = parts.status->telemetry.copy();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held.at(peer.id()).unix_ms, 6);
  auto sent = events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(std::get<event::Telemetry>(sent[1]).id, peer.id());
  EXPECT_EQ(std::get<event::Telemetry>(sent[1]).telemetry.unix_ms, 6);
}

TEST_F(ApplyGossip, DeviceOfAMemberTheStoreDoesNotKnowCreatesItsRecordAndAddress) {
  v1::GossipPayload p;
  auto& d = p.set_device();
  d.name = "desk";
  // Three addresses, of which "garbage" does not parse: it is left out and the other two are kept,
  // in the record and in the address book alike.
  d.direct_addresses = {"192.168.1.20:7700", "garbage", "[fe80::1]:7701"};
  d.relay_url = "https://own.example:443";
  apply(peer.id(), p);

  auto record = stored(peer.id());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->device.name, "desk");
  ASSERT_EQ(record->direct_addresses.size(), 2u);
  EXPECT_EQ(network::socket_addr_text(record->direct_addresses[0]), "192.168.1.20:7700");
  // A Device message carries no token, so a record created from one has an empty token.
  EXPECT_TRUE(record->membership_token.empty());
  auto addr = parts.lookup->find(peer.id());
  ASSERT_TRUE(addr);
  EXPECT_EQ(addr->direct.size(), 2u);
  // A relay named by the device stands alone; the cluster's relay from parts.relays is not added
  // to it.
  EXPECT_EQ(addr->relay_urls, (std::vector<std::string>{"https://own.example:443"}));
  EXPECT_EQ(device_of(*parts.status, peer.id()).name, "desk");
  auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<event::Device>(sent[0]).device.name, "desk");
}

TEST_F(ApplyGossip, DeviceKeepsTheStoredTokenAndReplacesTheDescription) {
  auto m = member_message(peer.id(), "old name");
  // Creates the record with its token, so that the Device message below meets an existing one.
  apply_member(parts, m);
  v1::GossipPayload p;
  p.set_device().name = "new name";
  apply(peer.id(), p);
  auto record = stored(peer.id());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->device.name, "new name");
  EXPECT_EQ(record->membership_token, m.membership_token);
  EXPECT_EQ(record->joined_unix_ms, m.joined_unix_ms);
  EXPECT_TRUE(record->direct_addresses.empty());
  EXPECT_EQ(device_of(*parts.status, peer.id()).name, "new name");
}

TEST_F(ApplyGossip, MemberLetsANewDeviceInOnceAndNeverOverwritesAHeldDescription) {
  // Passed on by another member: the token decides, not the sender.
  v1::GossipPayload p;
  p.set_member(member_message(fresh.id(), "laptop"));
  apply(peer.id(), p);
  EXPECT_TRUE(parts.members->contains(fresh.id()));
  EXPECT_EQ(device_of(*parts.status, fresh.id()).name, "laptop");
  auto record = stored(fresh.id());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->direct_addresses.size(), 1u);
  auto addr = parts.lookup->find(fresh.id());
  ASSERT_TRUE(addr);
  EXPECT_EQ(addr->relay_urls,
            (std::vector<std::string>{"https://relay.example:443"}));  // names none: the cluster's
  EXPECT_EQ(sender->joined, std::vector<NodeId>{fresh.id()});

  // Again, with another name: no second Joined, no second join, the held description stays.
  p.member()->device->name = "renamed";
  // The token is still valid, but the device is already a member and its description is held, so
  // the repeat changes neither.
  apply(peer.id(), p);
  EXPECT_EQ(device_of(*parts.status, fresh.id()).name, "laptop");
  EXPECT_EQ(sender->joined.size(), 1u);
  auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<event::Joined>(sent[0]).id, fresh.id());
}

TEST_F(ApplyGossip, MemberWithoutANameJoinsButLeavesTheDescriptionsAlone) {
  apply_member(parts, member_message(fresh.id(), ""));
  EXPECT_TRUE(parts.members->contains(fresh.id()));
  // The map is checked as well as device_of, because device_of gives an empty name both for an id
  // without an entry and for an entry with an empty name.
  EXPECT_TRUE(parts.status->devices.copy().empty());
  EXPECT_EQ(device_of(*parts.status, fresh.id()).name, "");
  EXPECT_TRUE(stored(fresh.id()));
}

TEST_F(ApplyGossip, RefusedMembersChangeNothing) {
  auto good = member_message(fresh.id(), "laptop");
  // Verifies the good token only to learn its revocation ids; the "revoked token" case puts the
  // last of them, as hex, into the agreed state.
  auto revocation =
      membership::verify_membership_token(cluster_key.id(), fresh.id(), good.membership_token, {});
  ASSERT_TRUE(revocation);
  const auto other_cluster = membership::ClusterKey::generate();

  struct Case {
    std::string name;
    // Spoils one thing, either in the message or in the agreed state; the rest stays valid, so the
    // counted cause can only come from that change.
    std::function<void(v1::Member&, consensus::state::Agreed&)> spoil;
    DropCause cause;
  };
  const std::vector<Case> cases{
      {"removed, valid token", [&](auto&, auto& a) { a.removed.insert(fresh.id().text()); },
       DropCause::MemberRemoved},
      {"revoked token",
       [&](auto&, auto& a) { a.revoked.insert(to_hex(revocation->revocation_ids.back())); },
       DropCause::MemberToken},
      {"token of another device",
       [&](auto& m, auto&) {
         m.membership_token = member_message(peer.id(), "x").membership_token;
       },
       DropCause::MemberToken},
      {"token of another cluster",
       [&](auto& m, auto&) {
         m.membership_token = *membership::issue_membership_token(
             other_cluster, fresh.id(), {membership::MemberRight::Node}, 1);
       },
       DropCause::MemberToken},
      {"no id", [&](auto& m, auto&) { m.id.reset(); }, DropCause::MemberId},
      {"id of 31 bytes", [&](auto& m, auto&) { m.id->ed25519_public_key.pop_back(); },
       DropCause::MemberId},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, as is the agreed state below, so one case's damage does not
    // reach the next.
    auto m = good;
    consensus::state::Agreed a;
    c.spoil(m, a);
    agreed = a;
    // The counters run on through the loop and three cases share MemberToken, so the test compares
    // with the count just before the call instead of with 1.
    const auto before = parts.drops->count(c.cause);
    apply_member(parts, m);
    EXPECT_EQ(parts.drops->count(c.cause), before + 1);
    EXPECT_FALSE(parts.members->contains(fresh.id()));
    EXPECT_FALSE(parts.lookup->find(fresh.id()));
    EXPECT_FALSE(stored(fresh.id()));
    EXPECT_TRUE(parts.status->devices.copy().empty());
  }
  // Covers all the cases at once: none of them may have sent an event or asked for a join.
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(sender->joined.empty());
}

TEST_F(ApplyGossip, LeaveIsAnEventOnlyAndAPayloadWithoutKindNothing) {
  v1::GossipPayload telemetry;
  telemetry.set_telemetry().unix_ms = 9;
  apply(peer.id(), telemetry);
  // Throws away the telemetry event, so that the later call returns only what the leave and the
  // empty payload caused.
  events();
  v1::GossipPayload leave;
  leave.set_leave();
  apply(peer.id(), leave);
  apply(peer.id(), v1::GossipPayload{});
  auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<event::Left>(sent[0]).id, peer.id());
  // A leave takes nothing away: the peer stays a member and its last telemetry is still held.
  EXPECT_TRUE(parts.members->contains(peer.id()));
  EXPECT_EQ(parts.status->telemetry.copy().size(), 1u);
}

// Four receipts arrive from `peer` and only request 1 passes: 2 is the work of `self`, 3 has a
// damaged signature and 4 is signed by the wrong key.
TEST_F(ApplyGossip, ReceiptsKeepOnlyTheSendersOwnThatVerify) {
  std::vector<std::uint64_t> kept;
  parts.record_receipt = [&](v1::SignedReceipt, v1::WorkReceipt r) { kept.push_back(r.request); };
  auto receipt = [](const network::NodeKey& key, std::uint64_t request) {
    return service::ledger::sign_receipt(
        key, service::ledger::build_receipt(key.id(), request, {.layer_tokens = 3}, std::nullopt,
                                            {}, 9));
  };
  v1::GossipPayload p;
  auto& batch = p.set_receipts();
  batch.receipts = {receipt(peer, 1), receipt(self, 2), receipt(peer, 3), receipt(peer, 4)};
  // Flips one bit of the third receipt's signature; the receipt itself still names the sender.
  batch.receipts[2].signature[0] ^= 1;                   // broken in transit
  batch.receipts[3] = receipt(fresh, 4);                 // another node's work
  // Leaves the signature made by `fresh` beside a receipt that names `peer`. The node matches the
  // sender, so only the signature check can refuse it.
  batch.receipts[3].receipt = receipt(peer, 4).receipt;  // signed by a key other than its node's
  apply(peer.id(), p);
  EXPECT_EQ(kept, (std::vector<std::uint64_t>{1}));
}

// The id is filled in even when nothing is held, so a caller can tell whose description it has.
TEST(DeviceOf, AnUnknownIdGivesAnEmptyDescriptionWithThatId) {
  service::status::StatusPart status;
  const auto id = network::NodeKey::generate().id();
  auto d = device_of(status, id);
  ASSERT_TRUE(d.id);
  EXPECT_EQ(d.id->ed25519_public_key, bytes_of(id));
  EXPECT_EQ(d.name, "");
}
