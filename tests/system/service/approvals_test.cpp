// Administrators' changes among four computers on loopback, each a service in this process: a
// change that needs the key app waits, is approved once and applied once, and the same approval
// handed in again by another member is refused; removing a member takes it out of the cluster and
// of the Raft group, keeps a majority of the rest voting, and its connections are refused
// afterwards; with the key app enrolled, a removal and a new relay list wait for it too.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fstream>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/consensus/state/signing.hpp"
#include "tavrin/device/cluster_records.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/network/members.hpp"
#include "tavrin/service/log/presence.hpp"
#include "tavrin/service/people/cluster_settings.hpp"
#include "tavrin/service/people/people_change.hpp"
#include "tavrin/service/people/remove_member.hpp"
#include "tavrin/service/root/people_parts.hpp"
#include "tavrin/service/root/service.hpp"
#include "tavrin/test_support/device_profile.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::root {
namespace {

namespace cs = consensus::state;
namespace fs = std::filesystem;
using people::Refusal;
using people::RefusalKind;

unsigned short free_udp_port() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(
      io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

struct Member {
  std::string name;
  fs::path data;
  NodeId id;
  unsigned short port = 0;
  Bytes token;
  v1::DeviceInfo device;
  network::SocketAddr addr() const {
    return *network::parse_socket_addr("127.0.0.1:" + std::to_string(port));
  }
};

v1::DeviceInfo computer(const std::string& name) {
  v1::DeviceInfo d;
  d.name = name;
  d.platform = v1::PLATFORM_LINUX;
  d.cpu_model = "cpu";
  d.cpu_cores = 2;
  d.memory_total_bytes = 1ull << 32;
  return d;
}

Result<NodeId> id_of(const fs::path& dir) {
  auto key = network::load_or_create_node_key(dir / "node.key");
  if (!key) return std::unexpected(key.error());
  return key->id();
}

// A makes the cluster; B, C and D are admitted with tokens of the cluster key (users, not
// administrators), and every member's store knows where the others listen.
std::vector<Member> make_cluster(const fs::path& root) {
  std::vector<Member> m;
  for (const char* name : {"a", "b", "c", "d"}) {
    Member x{name, root / name, {}, free_udp_port(), {}, computer(name)};
    fs::create_directories(x.data);
    m.push_back(std::move(x));
  }
  EXPECT_TRUE(device::create_home_cluster(m[0].data, "Home", m[0].device, {}, id_of));
  auto secret = read_file(m[0].data / device::kClusterKeyFileName, 64);
  EXPECT_TRUE(secret && secret->size() >= 32);
  const auto key =
      membership::ClusterKey::from_secret(std::span<const std::uint8_t, 32>(secret->data(), 32));
  const std::int64_t now_ms = service::log::now_unix_ms();
  for (auto& x : m) x.id = *id_of(x.data);
  {
    auto store = device::open_state_store(m[0].data);
    m[0].token = (*device::read_membership(*store))->token;
  }
  for (std::size_t i = 1; i < m.size(); ++i) {
    m[i].token = *membership::issue_membership_token(
        key, m[i].id, {membership::MemberRight::Node, membership::MemberRight::User},
        now_ms / 1000);
    auto store = device::open_state_store(m[i].data);
    EXPECT_TRUE(device::store_join_result(
        *store,
        device::JoinedCluster{key.id(), "Home", m[i].token, {m[0].id, m[1].id, m[2].id, m[3].id}},
        m[i].id, m[i].device, now_ms));
  }
  for (auto& x : m) {
    auto store = device::open_state_store(x.data);
    for (auto& y : m) {
      if (&x == &y) continue;
      EXPECT_TRUE(device::save_member(
          *store, device::MemberRecord{y.id, y.device, y.token, now_ms, {y.addr()}}));
    }
  }
  return m;
}

void confirm_presence(const fs::path& data) {
  std::ofstream(data / "presence") << service::log::now_unix_ms() / 1000 << "\n";
}

v1::NodeId node_id(const NodeId& id) {
  v1::NodeId out;
  out.ed25519_public_key.assign(id.bytes.begin(), id.bytes.end());
  return out;
}

std::string text_of(const std::optional<std::string>& s) { return s.value_or("(none)"); }
std::string text_of(const std::optional<Error>& e) { return e ? e->message : "(none)"; }

// g++ 12 may destroy a temporary of a co_await expression twice: each task is built in a statement
// of its own and only that task is awaited.
#define AWAIT(var, call)  \
  auto var##_task = call; \
  auto var = co_await std::move(var##_task)

// Waits (generously) until `holds` is true; false when it never was.
network::Task<bool> eventually(std::function<bool()> holds,
                               std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (holds()) co_return true;
    co_await network::sleep_for(std::chrono::milliseconds(100));
  }
  co_return holds();
}

network::Task<void> stop(StartedService& s) {
  for (auto& t : s.tasks) co_await t->abort();
  if (s.service->log.consensus) s.service->log.consensus->raft->stop();
  co_await s.router->shutdown();
}

TEST(Approvals, AnApprovalIsAppliedOnceAndARemovedMemberIsShutOut) {
  test_support::TempFolder root;
  auto m = make_cluster(root.path);
  ASSERT_FALSE(HasFailure());
  boost::asio::thread_pool blocking(1);
  test_support::run_async(
      [&]() -> network::Task<void> {
        std::vector<StartedService> started;
        for (auto& x : m) {
          test_support::keep_device_profile(x.data, x.device);
          ServiceOptions options{x.data, x.device, x.addr(), false,
                                 std::chrono::milliseconds(1000)};
          AWAIT(s, start_service(std::move(options), blocking.get_executor()));
          CO_ASSERT_TRUE(s.has_value());
          started.push_back(std::move(*s));
        }
        auto svc = [&](std::size_t i) { return started[i].service; };
        auto raft_status = [&](std::size_t i) { return svc(i)->log.consensus->raft->status(); };
        auto leader = [&]() -> std::optional<std::size_t> {
          for (std::size_t i = 0; i < started.size(); ++i)
            if (!svc(i)->log.consensus->raft->stopped() &&
                raft_status(i).role == consensus::raft::Role::Leader)
              return i;
          return std::nullopt;
        };
        // The log begins on A and the upkeep makes three of the four voters.
        AWAIT(voters, eventually([&] {
                auto l = leader();
                return l && raft_status(*l).membership.membership.voters().size() == 3 &&
                       svc(0)->log.consensus->agreed().members.size() == 4 &&
                       svc(0)->log.consensus->agreed().changes > 0;
              }));
        CO_ASSERT_TRUE(voters);
        confirm_presence(m[0].data);

        // Whether the leader's Raft group left member `i` out with a majority of its nodes voting,
        // and an odd number of voters wherever a majority allows one (of two nodes, both vote).
        auto out_of_raft_group = [&](std::size_t i) -> std::function<bool()> {
          return [&, i] {
            auto l = leader();
            if (!l) return false;
            const auto& mm = raft_status(*l).membership.membership;
            const std::size_t voters = mm.voters().size(), nodes = mm.nodes.size();
            return !mm.nodes.contains(consensus::transport::raft_id_of(m[i].id)) &&
                   voters * 2 > nodes && (voters % 2 == 1 || nodes == 2);
          };
        };
        // How A ends a connection of member `i`: "not a member" when it refuses it as from no
        // member.
        const network::NodeAddr a{m[0].id, {m[0].addr()}, {}};
        auto closed_by_a = [&](std::size_t i) -> network::Task<std::string> {
          auto connecting = svc(i)->peers.endpoint->connect(a, std::string(network::kAlpnProbe));
          auto conn = co_await std::move(connecting);
          if (!conn) co_return "no connection: " + conn.error().message;
          if (auto s = co_await conn->open_stream()) (void)co_await s->finish();
          // Bounded, so that a connection A keeps open fails the test instead of hanging it.
          for (int tries = 0; tries < 300 && !conn->close_info(); ++tries)
            co_await network::sleep_for(std::chrono::milliseconds(100));
          auto info = conn->close_info();
          if (!info) co_return "open";
          if (info->by_peer && info->code == network::kCloseNotMember) co_return "not a member";
          co_return info->text();
        };

        // A removes a member that does not lead; the others stay for the approvals below.
        const std::size_t gone = *leader() == 2 ? 1 : 2;
        const std::size_t stays = 3 - gone;
        const std::string gone_hex = to_hex(m[gone].id.bytes);
        v1::RemoveMemberRequest removal;
        removal.member = node_id(m[gone].id);
        AWAIT(removed, people::remove_member(people_parts(svc(0)), removal));
        EXPECT_EQ(removed.value_or(Refusal{"(none)", RefusalKind::internal}).message, "(none)");
        EXPECT_FALSE(svc(0)->log.consensus->agreed().members.contains(gone_hex));
        EXPECT_TRUE(svc(0)->people->removing().copy().empty());
        AWAIT(out_of_raft, eventually(out_of_raft_group(gone)));
        EXPECT_TRUE(out_of_raft);
        // Its connections to A are refused from now on.
        AWAIT(gone_at_a, closed_by_a(gone));
        EXPECT_EQ(gone_at_a, "not a member");
        co_await stop(started[gone]);

        // A key app enrolled: promoting the remaining member waits for it.
        auto approver = cs::SigningKey::generate();
        CO_ASSERT_TRUE(approver.has_value());
        const cs::Change enroll = cs::change::AddApprover{approver->id(), "app"};
        AWAIT(enrolled, people::run_people_change(people_parts(svc(0)), enroll));
        EXPECT_EQ(text_of(enrolled), "(none)");
        const std::string other = to_hex(m[stays].id.bytes);
        auto approve_waiting = [&]() -> std::optional<cs::Change> {
          auto waiting = svc(0)->people->waiting().list(service::log::now_unix_ms());
          if (waiting.size() != 1) return std::nullopt;
          auto taken = svc(0)->people->waiting().find(waiting[0].id);
          svc(0)->people->waiting().remove(waiting[0].id);
          const std::int64_t until = service::log::now_unix_ms() + 300'000;
          return cs::make_approved(taken->change, approver->id(), until,
                                   approver->sign(cs::approval_text(taken->change, until)));
        };
        auto role_of_other = [&](std::size_t on) {
          auto state = svc(on)->log.consensus->agreed();
          auto p = state.people.find(other);
          return p == state.people.end() ? std::string("none")
                                         : std::string(cs::role_name(p->second.role));
        };
        v1::SetPersonRequest promote;
        promote.member = node_id(m[stays].id);
        promote.role = "admin";
        AWAIT(waits, people::set_person(people_parts(svc(0)), promote));
        EXPECT_EQ(waits,
                  (Refusal{std::string(people::kWaitingForKey), RefusalKind::failed_precondition}));
        EXPECT_EQ(role_of_other(0), "none");
        auto promotion = approve_waiting();
        CO_ASSERT_TRUE(promotion.has_value());
        AWAIT(promoted, svc(0)->log.consensus->cluster_log->submit_change(*promotion));
        EXPECT_EQ(text_of(promoted), "(none)");
        AWAIT(seen, eventually([&] { return role_of_other(stays) == "Admin"; }));
        EXPECT_TRUE(seen);

        // Demoted again, also with the key app.
        v1::SetPersonRequest demote = promote;
        demote.role = "user";
        AWAIT(waits_again, people::set_person(people_parts(svc(0)), demote));
        EXPECT_EQ(waits_again,
                  (Refusal{std::string(people::kWaitingForKey), RefusalKind::failed_precondition}));
        auto demotion = approve_waiting();
        CO_ASSERT_TRUE(demotion.has_value());
        AWAIT(demoted, svc(0)->log.consensus->cluster_log->submit_change(*demotion));
        EXPECT_EQ(text_of(demoted), "(none)");
        EXPECT_EQ(role_of_other(0), "User");

        // The demoted member hands the old promotion in again: the cluster does not take it.
        const auto changes = svc(0)->log.consensus->agreed().changes;
        AWAIT(replayed, svc(stays)->log.consensus->cluster_log->submit_change(*promotion));
        EXPECT_EQ(text_of(replayed), "the cluster did not take the change");
        EXPECT_EQ(role_of_other(0), "User");
        EXPECT_EQ(role_of_other(stays), "User");
        EXPECT_EQ(svc(0)->log.consensus->agreed().changes, changes);

        // With the key app enrolled, removing D (or, when D leads, the other one left) waits for
        // it; once approved, the cluster drops it, the leader takes it out of the Raft group, and A
        // refuses its connections.
        const std::size_t later = *leader() == 3 ? stays : 3;
        const std::string later_hex = to_hex(m[later].id.bytes);
        confirm_presence(m[0].data);
        v1::RemoveMemberRequest later_removal;
        later_removal.member = node_id(m[later].id);
        AWAIT(removal_waits, people::remove_member(people_parts(svc(0)), later_removal));
        EXPECT_EQ(removal_waits,
                  (Refusal{std::string(people::kWaitingForKey), RefusalKind::failed_precondition}));
        EXPECT_TRUE(svc(0)->log.consensus->agreed().members.contains(later_hex));
        auto later_approved = approve_waiting();
        CO_ASSERT_TRUE(later_approved.has_value());
        AWAIT(approved_removal, svc(0)->log.consensus->cluster_log->submit_change(*later_approved));
        EXPECT_EQ(text_of(approved_removal), "(none)");
        EXPECT_FALSE(svc(0)->log.consensus->agreed().members.contains(later_hex));
        AWAIT(later_out_of_raft, eventually(out_of_raft_group(later)));
        EXPECT_TRUE(later_out_of_raft);
        AWAIT(later_at_a, closed_by_a(later));
        EXPECT_EQ(later_at_a, "not a member");
        co_await stop(started[later]);

        // A new name is an everyday change and goes at once; the new relay list waits for the key
        // app.
        confirm_presence(m[0].data);
        v1::UpdateClusterRequest settings;
        settings.name = "Home two";
        settings.add_relay = "http://127.0.0.1:9";
        AWAIT(relay_waits, people::update_cluster(people_parts(svc(0)), settings));
        EXPECT_EQ(relay_waits,
                  (Refusal{std::string(people::kWaitingForKey), RefusalKind::failed_precondition}));
        EXPECT_EQ(svc(0)->log.consensus->agreed().name, "Home two");
        EXPECT_TRUE(svc(0)->log.consensus->agreed().relays.empty());
        auto relays = approve_waiting();
        CO_ASSERT_TRUE(relays.has_value());
        AWAIT(approved_relays, svc(0)->log.consensus->cluster_log->submit_change(*relays));
        EXPECT_EQ(text_of(approved_relays), "(none)");
        EXPECT_EQ(svc(0)->log.consensus->agreed().relays,
                  std::vector<std::string>{"http://127.0.0.1:9"});

        for (std::size_t i = 0; i < started.size(); ++i)
          if (i != gone && i != later) co_await stop(started[i]);
      },
      std::chrono::seconds(300), std::chrono::milliseconds(500));
  blocking.join();
}

}  // namespace
}  // namespace tavrin::service::root
