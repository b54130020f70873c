#pragma once
// Members of one cluster in this process: each with its own endpoint on loopback, its Raft store
// file, its state store and the Raft call server, all on one single-threaded io_context. Member 0
// made the cluster: its state store holds the membership of every member, as the creator's does.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "tavrin/consensus/store/lmdb_store.hpp"
#include "tavrin/consensus/transport/server.hpp"
#include "tavrin/device/state_store.hpp"
#include "tavrin/membership/token.hpp"
#include "tavrin/network/members.hpp"
#include "tavrin/network/router.hpp"
#include "tavrin/network/run.hpp"
#include "tavrin/service/log/cluster_log.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::log::testing {

namespace asio = boost::asio;
namespace cs = consensus::state;
namespace raft = consensus::raft;
namespace transport = consensus::transport;

inline bool run_on(asio::io_context& io, std::function<network::Task<void>()> body,
                   std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return network::run_to_end(io, std::move(body), limit, std::chrono::milliseconds(0),
                             std::chrono::milliseconds(20));
}

inline network::Task<void> pause(std::chrono::milliseconds d) { return network::sleep_for(d); }

inline raft::Config quick_config() {
  raft::Config c;
  c.election_timeout_min_ms = 150;
  c.election_timeout_max_ms = 300;
  c.heartbeat_ms = 30;
  return c;
}

struct Member {
  test_support::TempFolder dir;
  std::filesystem::path raft_file;  // the Raft store file, in `dir` unless a test puts it elsewhere
  network::NodeKey key = network::NodeKey::generate();
  Bytes token;
  std::shared_ptr<network::Endpoint> endpoint;
  std::shared_ptr<network::AddressBook> book = std::make_shared<network::AddressBook>();
  std::shared_ptr<network::MemberSet> members = std::make_shared<network::MemberSet>();
  std::optional<consensus::store::OpenedRaftStore> store;
  std::optional<device::StateStore> state;
  std::shared_ptr<transport::RaftTransport> transport;
  std::shared_ptr<transport::RaftInstance> raft;
  std::shared_ptr<transport::RaftHandler> handler;
  std::unique_ptr<network::Router> router;
  std::shared_ptr<ClusterLog> log;
  std::function<bool(const NodeId&)> still_listed;

  const NodeId& id() const { return key.id(); }
  std::string hex() const { return key.id().text(); }
  std::shared_ptr<const cs::Agreed> agreed() const { return log->agreed(); }

  // Stops the member as a process that ends would; its store file is closed, so that it can start
  // again. What was running stays alive until the member goes, since the io_context may still
  // finish its cancelled work.
  void stop() {
    if (raft) raft->stop();
    if (endpoint) endpoint->close();
    retired.push_back(std::make_shared<Retired>(
        Retired{endpoint, transport, raft, handler, std::move(router), log}));
    log.reset();
    handler.reset();
    raft.reset();
    transport.reset();
    endpoint.reset();
    store.reset();
  }
  struct Retired {
    std::shared_ptr<network::Endpoint> endpoint;
    std::shared_ptr<transport::RaftTransport> transport;
    std::shared_ptr<transport::RaftInstance> raft;
    std::shared_ptr<transport::RaftHandler> handler;
    std::unique_ptr<network::Router> router;
    std::shared_ptr<ClusterLog> log;
  };
  std::vector<std::shared_ptr<Retired>> retired;
  ~Member() {
    if (raft) raft->stop();
    if (endpoint) endpoint->close();
  }
};

class LocalCluster {
 public:
  // `raft_file` may put a member's Raft store file elsewhere (an empty path keeps it in its
  // folder).
  LocalCluster(asio::io_context& io, int n,
               std::function<std::filesystem::path(int)> raft_file = {})
      : io_(io), cluster_key_(membership::ClusterKey::generate()) {
    const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    for (int i = 0; i < n; ++i) {
      auto m = std::make_unique<Member>();
      m->raft_file = raft_file ? raft_file(i) : std::filesystem::path();
      if (m->raft_file.empty()) m->raft_file = m->dir / "raft.mdb";
      auto token = membership::issue_membership_token(
          cluster_key_, m->key.id(),
          {membership::MemberRight::Node, membership::MemberRight::User,
           membership::MemberRight::Admin},
          now_s);
      if (!token) throw std::runtime_error(token.error().message);
      m->token = *token;
      auto st = device::open_state_store(m->dir.path);
      if (!st) throw std::runtime_error(st.error().message);
      m->state.emplace(std::move(*st));
      members.push_back(std::move(m));
    }
    // The creator's state store knows every member and the relays.
    auto& creator = *members[0];
    if (!device::save_membership(*creator.state, {cluster_key_.id(), "home", creator.token}))
      throw std::runtime_error("membership");
    if (!device::save_relays(*creator.state, {"https://relay.example"}))
      throw std::runtime_error("relays");
    for (auto& m : members) remember(creator, *m);
    for (int i = 0; i < n; ++i) start(i);
  }

  ClusterId cluster_id() const { return cluster_key_.id(); }
  const membership::ClusterKey& cluster_key() const { return cluster_key_; }

  // Puts `m` in the member records of `in`'s state store.
  void remember(Member& in, const Member& m) {
    device::MemberRecord r;
    r.id = m.key.id();
    r.membership_token = m.token;
    if (!device::save_member(*in.state, r)) throw std::runtime_error("member");
  }

  void start(int i) {
    Member& m = *members[static_cast<std::size_t>(i)];
    auto ep = network::Endpoint::bind(
        io_.get_executor(),
        network::EndpointConfig{m.key,
                                network::SocketAddr(asio::ip::make_address("127.0.0.1"), 0),
                                {},
                                m.book,
                                {},
                                {},
                                nullptr});
    if (!ep) throw std::runtime_error(ep.error().message);
    m.endpoint = *ep;
    auto opened =
        consensus::store::open_raft_store(m.raft_file, cluster_id(), log_apply_services());
    if (!opened) throw std::runtime_error(opened.error().message);
    m.store.emplace(std::move(*opened));
    m.transport = std::make_shared<transport::RaftTransport>(m.endpoint);
    m.transport->dial_limit = std::chrono::milliseconds(1000);
    m.transport->answer_limit = std::chrono::milliseconds(1000);
    auto r =
        transport::RaftInstance::start(m.transport, quick_config(), m.store->store, m.store->store);
    if (!r) throw std::runtime_error(r.error().message);
    m.raft = *r;
    transport::follow_route_members(*m.raft);
    Member* self = &m;
    m.handler = std::make_shared<transport::RaftHandler>(
        m.raft, m.members,
        [self](const NodeId& id) { return self->still_listed && self->still_listed(id); });
    m.router = std::make_unique<network::Router>(m.endpoint);
    transport::register_raft_handler(*m.router, m.handler, m.members);
    m.router->spawn();
    ClusterLogParts parts{m.raft,
                          m.store->feed.agreed,
                          cs::SigningKey::from_seed(m.key.seed()),
                          cluster_id(),
                          i == 0,
                          "home",
                          *m.state};
    parts.apply_wait = std::chrono::milliseconds(3000);
    m.log = ClusterLog::make(std::move(parts));
    // The cluster lists a device while the agreed state has it among the members.
    m.still_listed = [self](const NodeId& id) {
      return self->log && self->agreed()->members.contains(id.text());
    };
    // Every member knows every other's address and lets it in.
    for (auto& o : members) {
      if (o.get() == &m || !o->endpoint) continue;
      o->book->set(network::NodeAddr{m.id(), {m.endpoint->local_addr()}, {}});
      m.book->set(network::NodeAddr{o->id(), {o->endpoint->local_addr()}, {}});
      o->members->add(m.id());
      m.members->add(o->id());
    }
    m.members->add(m.id());
  }

  // Every member is a computer with a device record.
  UpkeepSources sources(int of, std::set<NodeId> removing = {}) {
    UpkeepSources s;
    std::map<NodeId, std::uint32_t> platforms;
    for (auto& m : members) platforms[m->id()] = 1;
    s.platforms = [platforms] { return platforms; };
    s.removing = [removing] { return removing; };
    s.members = members[static_cast<std::size_t>(of)]->members;
    return s;
  }

  // Waits until `pred` holds, at most `limit`.
  network::Task<bool> until(std::function<bool()> pred,
                            std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) co_return true;
      co_await pause(std::chrono::milliseconds(20));
    }
    co_return pred();
  }

  std::vector<std::unique_ptr<Member>> members;

 private:
  asio::io_context& io_;
  membership::ClusterKey cluster_key_;
};

}  // namespace tavrin::service::log::testing
