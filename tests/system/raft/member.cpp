// One Raft member for tests: binds an endpoint, opens its store in --dir, serves "tavrin/raft/1"
// and answers one line per command line read from standard input:
//   peer <node id> <ip:port>   a member's address (it is also let in)
//   init <node id>...          makes a new cluster of these voters
//   status                     role, leader, applied index, agreed changes and name, voters, nodes
//   sign <name>                signs SetName with the cluster key and writes it through any member
//   remove <node id>           takes a member out of the Raft membership
//   add <node id>              adds a device as a learner, then as a voter
// It prints "ready <node id> <port>" once it serves.
// dup() straight from the system: standard input is read as an asio stream from a copy.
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

#include "tavrin/common/encoding.hpp"
#include "tavrin/consensus/store/lmdb_store.hpp"
#include "tavrin/consensus/transport/server.hpp"
#include "tavrin/consensus/transport/signed.hpp"
#include "tavrin/consensus/transport/write.hpp"
#include "tavrin/network/members.hpp"
#include "tavrin/network/router.hpp"

using namespace tavrin;
namespace asio = boost::asio;

namespace {

// Runs one Raft node as a process steered through its standard streams. main builds the parts in
// the order they depend on each other, from key and store through endpoint and transport to the
// Raft instance and router, and gathers the shared ones in one Member. After the ready line the
// io_context runs read_commands, which passes each line to serve_line and prints the answer before
// it reads the next, so commands don't overlap. The address book and member set are shared with
// the network side, so peers can be named after startup.
struct Member {
  std::shared_ptr<network::AddressBook> book = std::make_shared<network::AddressBook>();
  std::shared_ptr<network::MemberSet> members = std::make_shared<network::MemberSet>();
  std::shared_ptr<consensus::transport::RaftInstance> raft;
  std::unique_ptr<consensus::store::OpenedRaftStore> store;
  consensus::state::SigningKey cluster_key;
};

// Joins in set order: {3, 7} gives "3,7". An empty set gives "-", so a status field is not left
// blank; three voters show as two commas, which the tests count.
std::string ids_text(const std::set<consensus::raft::RaftId>& ids) {
  std::string s;
  for (auto id : ids) s += (s.empty() ? "" : ",") + std::to_string(id);
  return s.empty() ? "-" : s;
}

// The flush matters: standard output is a pipe here, and a buffered answer would leave the test
// waiting until its time limit.
void say(const std::string& line) { std::cout << line << std::endl; }

// Failures come back as text starting with "err", so a command still gets its one line. `line` is
// a reference held across suspensions, so the caller must keep the string alive until the task
// ends.
network::Task<std::string> serve_line(Member& m, const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd == "peer") {
    std::string id_text, addr_text;
    in >> id_text >> addr_text;
    auto id = network::parse_node_id(id_text);
    auto addr = network::parse_socket_addr(addr_text);
    // Both parts must parse before either collection is touched, so a bad line changes nothing.
    if (!id || !addr) co_return "err bad peer line";
    m.book->set(network::NodeAddr{*id, {*addr}, {}});
    m.members->add(*id);
    co_return "ok";
  }
  if (cmd == "init") {
    // This node's id goes in first and is skipped if the line names it too: sent to A, "init A B
    // C" gives {A, B, C}, and "init B C" gives the same.
    std::vector<NodeId> ids{m.raft->node_id()};
    std::string t;
    while (in >> t) {
      auto id = network::parse_node_id(t);
      if (!id) co_return "err bad id";
      if (*id != m.raft->node_id()) ids.push_back(*id);
    }
    auto r = m.raft->initialize(ids);
    co_return r ? "ok" : "err " + r.error().message();
  }
  if (cmd == "status") {
    auto s = m.raft->status();
    auto agreed = m.store->store.current_machine().agreed;
    std::set<consensus::raft::RaftId> nodes;
    for (const auto& [id, _] : s.membership.membership.nodes) nodes.insert(id);
    // Readers split this line at whitespace and then at "=", so values must hold no spaces. A
    // leader of 0 means none is known, and "-" stands for nothing applied or no name.
    co_return "status role=" + std::string(consensus::raft::role_name(s.role)) +
        " leader=" + std::to_string(s.leader.value_or(0)) +
        " applied=" + (s.applied ? std::to_string(s.applied->index) : "-") +
        " changes=" + std::to_string(agreed.changes) +
        " name=" + (agreed.name.empty() ? "-" : agreed.name) +
        " voters=" + ids_text(s.membership.membership.voters()) + " nodes=" + ids_text(nodes) +
        " id=" + std::to_string(m.raft->id());
  }
  if (cmd == "sign") {
    std::string name;
    in >> name;
    // The count comes from this member's own applied state, so a member that lags behind signs
    // with an older count.
    auto n = m.store->store.current_machine().agreed.changes;
    auto command = consensus::transport::sign_change_now(m.cluster_key, n,
                                                         consensus::state::change::SetName{name});
    auto r = co_await consensus::transport::write_command(m.raft, std::move(command));
    co_return r ? "ok" : "err " + r.error().message();
  }
  if (cmd == "remove" || cmd == "add") {
    std::string t;
    in >> t;
    auto id = network::parse_node_id(t);
    if (!id) co_return "err bad id";
    if (cmd == "remove") {
      auto r = co_await consensus::transport::remove_node(m.raft, *id);
      // The sense is reversed from the other calls: a value here is the error text, and no value
      // means success.
      co_return r ? "err " + *r : "ok";
    }
    auto r = co_await m.raft->add_learner(*id);
    if (!r) co_return "err " + r.error().message();
    // Read after the learner step has finished, because the change carries the whole voter set,
    // not a difference: {1, 2, 3} plus 4 is sent as {1, 2, 3, 4}.
    auto voters = m.raft->status().membership.membership.voters();
    voters.insert(consensus::transport::raft_id_of(*id));
    consensus::raft::MembershipChange change = consensus::raft::ChangeVoters{voters, true};
    auto v = co_await m.raft->change_membership(std::move(change));
    co_return v ? "ok" : "err " + v.error().message();
  }
  co_return "err unknown command";
}

network::Task<void> read_commands(Member& m) {
  asio::posix::stream_descriptor input(co_await asio::this_coro::executor, ::dup(0));
  // Lives outside the loop because a read may take in more than one line; the bytes after the
  // newline wait here for the next round.
  asio::streambuf buffer;
  for (;;) {
    boost::system::error_code ec;
    co_await asio::async_read_until(input, buffer, '\n',
                                    asio::redirect_error(asio::use_awaitable, ec));
    // Ends the process at once, without running destructors or unwinding the io_context.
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
  consensus::raft::Config config;
  // Options come in pairs; a last one without a value is ignored, as are unknown names.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--dir")
      dir = v;
    else if (k == "--listen")
      listen = v;
    else if (k == "--cluster-seed")
      cluster_seed = v;
    else if (k == "--election-ms") {
      // With 300 the election timeout ranges from 300 to 600 ms and the heartbeat is 60 ms, so
      // several heartbeats fit into the shortest timeout.
      config.election_timeout_min_ms = std::stoull(v);
      config.election_timeout_max_ms = 2 * config.election_timeout_min_ms;
      config.heartbeat_ms = config.election_timeout_min_ms / 5;
    }
  }
  auto seed = from_hex(cluster_seed);
  // The size check also protects the copy below into a fixed array of 32 bytes.
  if (dir.empty() || !seed || seed->size() != 32) {
    std::cerr << "usage: tavrin-raft-member --dir DIR --cluster-seed HEX32 [--listen IP:PORT] "
                 "[--election-ms N]\n";
    return 2;
  }
  Member m;
  std::array<std::uint8_t, 32> s{};
  std::copy(seed->begin(), seed->end(), s.begin());
  m.cluster_key = consensus::state::SigningKey::from_seed(s);
  auto key = network::load_or_create_node_key(std::filesystem::path(dir) / "node.key");
  auto addr = network::parse_socket_addr(listen);
  if (!key || !addr) {
    std::cerr << "cannot read the node key or the listen address\n";
    return 1;
  }
  // The cluster id is the public key derived from the seed, so members started with one seed share
  // one cluster.
  auto opened = consensus::store::open_raft_store(
      std::filesystem::path(dir) / consensus::store::kRaftStoreFileName,
      ClusterId{m.cluster_key.public_key.bytes});
  if (!opened) {
    std::cerr << opened.error().message << "\n";
    return 1;
  }
  // Moved to the heap before Raft starts, since the instance and the handler's lambda below refer
  // to the store inside it and need its address to stay put.
  m.store = std::make_unique<consensus::store::OpenedRaftStore>(std::move(*opened));

  asio::io_context io;
  auto ep = network::Endpoint::bind(
      io.get_executor(), network::EndpointConfig{*key, *addr, {}, m.book, {}, {}, nullptr});
  if (!ep) {
    std::cerr << ep.error().message << "\n";
    return 1;
  }
  auto transport = std::make_shared<consensus::transport::RaftTransport>(*ep);
  auto raft =
      consensus::transport::RaftInstance::start(transport, config, m.store->store, m.store->store);
  if (!raft) {
    std::cerr << raft.error().message << "\n";
    return 1;
  }
  m.raft = *raft;
  consensus::transport::follow_route_members(*m.raft);
  auto store = &m.store->store;
  auto handler = std::make_shared<consensus::transport::RaftHandler>(
      m.raft, m.members, [store](const NodeId& id) {
        return store->current_machine().agreed.members.contains(id.text());
      });
  network::Router router(*ep);
  consensus::transport::register_raft_handler(router, handler, m.members);
  router.spawn();
  // Reports the port actually bound, as --listen may ask for port 0. Commands sent from now on
  // wait in the pipe until the context runs.
  say("ready " + (*ep)->id().text() + " " + std::to_string((*ep)->local_addr().port()));
  asio::co_spawn(io, read_commands(m), asio::detached);
  io.run();
  return 0;
}
