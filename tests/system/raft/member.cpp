// One Raft member for tests: binds an endpoint, opens its store in --dir, serves "tavrin/raft/1"
// and answers one line per command line read from standard input:
//   peer <node id> <ip:port>   a member's address (it is also let in)
//   init <node id>...          makes a new cluster of these voters
//   status                     role, leader, applied index, agreed changes and name, voters, nodes
//   sign <name>                signs SetName with the cluster key and writes it through any member
//   remove <node id>           takes a member out of the Raft membership
//   add <node id>              adds a device as a learner, then as a voter
// It prints "ready <node id> <port>" once it serves.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include <tavrin/common/encoding.hpp>
#include <tavrin/net/members.hpp>
#include <tavrin/net/router.hpp>
#include <tavrin/raft/lmdb_store.hpp>
#include <tavrin/raft/server.hpp>
#include <tavrin/raft/signed.hpp>
#include <tavrin/raft/write.hpp>

using namespace tavrin;
namespace asio = boost::asio;

namespace {

struct Member {
  std::shared_ptr<net::AddressBook> book = std::make_shared<net::AddressBook>();
  std::shared_ptr<net::MemberSet> members = std::make_shared<net::MemberSet>();
  std::shared_ptr<raft::RaftInstance> raft;
  std::unique_ptr<raft::OpenedRaftStore> store;
  consensus::SigningKey cluster_key;
};

std::string ids_text(const std::set<raft::RaftId>& ids) {
  std::string s;
  for (auto id : ids) s += (s.empty() ? "" : ",") + std::to_string(id);
  return s.empty() ? "-" : s;
}

void say(const std::string& line) {
  std::cout << line << std::endl;
}

net::Task<std::string> serve_line(Member& m, const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd == "peer") {
    std::string id_text, addr_text;
    in >> id_text >> addr_text;
    auto id = net::parse_node_id(id_text);
    auto addr = net::parse_socket_addr(addr_text);
    if (!id || !addr) co_return "err bad peer line";
    m.book->set(net::NodeAddr{*id, {*addr}, {}});
    m.members->add(*id);
    co_return "ok";
  }
  if (cmd == "init") {
    std::vector<net::NodeId> ids{m.raft->node_id()};
    std::string t;
    while (in >> t) {
      auto id = net::parse_node_id(t);
      if (!id) co_return "err bad id";
      if (*id != m.raft->node_id()) ids.push_back(*id);
    }
    auto r = m.raft->initialize(ids);
    co_return r ? "ok" : "err " + r.error().message();
  }
  if (cmd == "status") {
    auto s = m.raft->status();
    auto agreed = m.store->store.current_machine().agreed;
    std::set<raft::RaftId> nodes;
    for (const auto& [id, _] : s.membership.membership.nodes) nodes.insert(id);
    co_return "status role=" + std::string(raft::role_name(s.role)) + " leader=" +
        std::to_string(s.leader.value_or(0)) + " applied=" + (s.applied ? std::to_string(s.applied->index) : "-") +
        " changes=" + std::to_string(agreed.changes) + " name=" + (agreed.name.empty() ? "-" : agreed.name) +
        " voters=" + ids_text(s.membership.membership.voters()) + " nodes=" + ids_text(nodes) +
        " id=" + std::to_string(m.raft->id());
  }
  if (cmd == "sign") {
    std::string name;
    in >> name;
    auto n = m.store->store.current_machine().agreed.changes;
    auto command = raft::sign_change_now(m.cluster_key, n, consensus::change::SetName{name});
    auto r = co_await raft::write_command(m.raft, std::move(command));
    co_return r ? "ok" : "err " + r.error().message();
  }
  if (cmd == "remove" || cmd == "add") {
    std::string t;
    in >> t;
    auto id = net::parse_node_id(t);
    if (!id) co_return "err bad id";
    if (cmd == "remove") {
      auto r = co_await raft::remove_node(m.raft, *id);
      co_return r ? "err " + *r : "ok";
    }
    auto r = co_await m.raft->add_learner(*id);
    if (!r) co_return "err " + r.error().message();
    auto voters = m.raft->status().membership.membership.voters();
    voters.insert(raft::raft_id_of(*id));
    raft::MembershipChange change = raft::ChangeVoters{voters, true};
    auto v = co_await m.raft->change_membership(std::move(change));
    co_return v ? "ok" : "err " + v.error().message();
  }
  co_return "err unknown command";
}

net::Task<void> read_commands(Member& m) {
  asio::posix::stream_descriptor input(co_await asio::this_coro::executor, ::dup(0));
  asio::streambuf buffer;
  for (;;) {
    boost::system::error_code ec;
    co_await asio::async_read_until(input, buffer, '\n', asio::redirect_error(asio::use_awaitable, ec));
    if (ec) std::_Exit(0);  // the test is gone
    std::istream is(&buffer);
    std::string line;
    std::getline(is, line);
    std::string answer = co_await serve_line(m, line);
    say(answer);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, listen = "127.0.0.1:0", cluster_seed;
  raft::Config config;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--dir") dir = v;
    else if (k == "--listen") listen = v;
    else if (k == "--cluster-seed") cluster_seed = v;
    else if (k == "--election-ms") {
      config.election_timeout_min_ms = std::stoull(v);
      config.election_timeout_max_ms = 2 * config.election_timeout_min_ms;
      config.heartbeat_ms = config.election_timeout_min_ms / 5;
    }
  }
  auto seed = from_hex(cluster_seed);
  if (dir.empty() || !seed || seed->size() != 32) {
    std::cerr << "usage: tavrin-raft-member --dir DIR --cluster-seed HEX32 [--listen IP:PORT] [--election-ms N]\n";
    return 2;
  }
  Member m;
  std::array<std::uint8_t, 32> s{};
  std::copy(seed->begin(), seed->end(), s.begin());
  m.cluster_key = consensus::SigningKey::from_seed(s);
  auto key = net::load_or_create_node_key(std::filesystem::path(dir) / "node.key");
  auto addr = net::parse_socket_addr(listen);
  if (!key || !addr) {
    std::cerr << "cannot read the node key or the listen address\n";
    return 1;
  }
  auto opened = raft::open_raft_store(std::filesystem::path(dir) / raft::kRaftStoreFileName, m.cluster_key.public_key);
  if (!opened) {
    std::cerr << opened.error().message << "\n";
    return 1;
  }
  m.store = std::make_unique<raft::OpenedRaftStore>(std::move(*opened));

  asio::io_context io;
  auto ep = net::Endpoint::bind(io.get_executor(), net::EndpointConfig{*key, *addr, {}, m.book, {}, {}, nullptr});
  if (!ep) {
    std::cerr << ep.error().message << "\n";
    return 1;
  }
  auto transport = std::make_shared<raft::RaftTransport>();
  transport->endpoint = *ep;
  auto raft = raft::RaftInstance::start(transport, config, m.store->store, m.store->store);
  if (!raft) {
    std::cerr << raft.error().message << "\n";
    return 1;
  }
  m.raft = *raft;
  raft::follow_route_members(*m.raft);
  auto store = &m.store->store;
  auto handler = std::make_shared<raft::RaftHandler>(m.raft, m.members, [store](const net::NodeId& id) {
    return store->current_machine().agreed.members.contains(id.text());
  });
  net::Router router(*ep);
  raft::register_raft_handler(router, handler, m.members);
  router.spawn();
  say("ready " + (*ep)->id().text() + " " + std::to_string((*ep)->local_addr().port()));
  asio::co_spawn(io, read_commands(m), asio::detached);
  io.run();
  return 0;
}
