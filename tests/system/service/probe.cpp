// A test-only helper for the service's system test, standing in for the gossip layer and the
// control API that this build does not have yet. One command per run:
//   introduce --data X --member Y --addr IP:PORT
//       records member Y (its node id, its own membership token) with its address in X's store
//   admit --data X --node-key FILE --cluster-key FILE
//       records a new device under a token issued with the cluster key in X's store
//   write --node-key FILE --cluster-key FILE --via ID@IP:PORT --others ID,ID --n N --name NAME
//       signs SetName as the n-th change with the cluster key and hands it to the member `via`,
//       which passes it on to the leader among `others`
//   knock --to ID@IP:PORT
//       connects with a fresh key on every protocol and prints how each connection ended
//   agreed --data X
//       prints the stored cluster state of a stopped member: "voters=N" and its JSON
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "tavrin/common/files.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/consensus/store/lmdb_store.hpp"
#include "tavrin/consensus/transport/client.hpp"
#include "tavrin/consensus/transport/signed.hpp"
#include "tavrin/device/state_store.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/network/gossip.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/service/root/protocols.hpp"
#include "tavrin/service/root/readers.hpp"

using namespace tavrin;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Pairs start at index 2, after the program name and the command. Keys keep their dashes, a
// repeated option keeps its last value, and a trailing word without a value is dropped: in
// `introduce --data X --addr` argc is 5, so the pair at 2 is taken and the loop ends at 4. The
// commands read with `o["--x"]`, so an option that was not given reads as an empty string.
std::map<std::string, std::string> options(int argc, char** argv) {
  std::map<std::string, std::string> o;
  for (int i = 2; i + 1 < argc; i += 2) o[argv[i]] = argv[i + 1];
  return o;
}

// Errors go to standard output like results do, so whoever starts the probe reads one stream and
// tells them apart by the "err " prefix; the 1 becomes the exit code.
int fail_with(const std::string& text) {
  std::cout << "err " << text << std::endl;
  return 1;
}

// Splits ID@IP:PORT at the first '@'; gives nothing when the '@' is absent or either half does not
// parse.
std::optional<network::NodeAddr> node_addr(const std::string& text) {
  auto at = text.find('@');
  if (at == std::string::npos) return std::nullopt;
  auto id = network::parse_node_id(text.substr(0, at));
  auto addr = network::parse_socket_addr(text.substr(at + 1));
  if (!id || !addr) return std::nullopt;
  return network::NodeAddr{*id, {*addr}, {}};
}

// Drives one coroutine to its end on a private event loop in the calling thread. When the body
// throws, `out` stays empty and the caller gets a default T, which is an empty string for both
// commands that use this.
template <class T>
T run(std::function<asio::awaitable<T>()> body) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, body(), [&](std::exception_ptr e, T v) {
    if (!e) out = std::move(v);
    // Other work may still be pending on this context, and `io.run()` would wait for it; stopping
    // makes the body's end the end of the run.
    io.stop();
  });
  io.run();
  return out.value_or(T{});
}

int introduce(std::map<std::string, std::string>& o) {
  auto key = network::load_or_create_node_key(fs::path(o["--member"]) / "node.key");
  auto addr = network::parse_socket_addr(o["--addr"]);
  if (!key || !addr) return fail_with("bad member or address");
  // Declared outside the block because it must outlive the member's store, which is open only
  // within the block and goes out of scope before the store of `--data` is opened.
  Bytes token;
  {
    auto member_store = device::open_state_store(o["--member"]);
    if (!member_store) return fail_with(member_store.error().message);
    auto m = device::read_membership(*member_store);
    // A failed read and a store without a membership end in the same message.
    if (!m || !*m) return fail_with("the member belongs to no cluster");
    token = (*m)->token;
  }
  auto store = device::open_state_store(o["--data"]);
  if (!store) return fail_with(store.error().message);
  auto members = device::load_members(*store);
  if (!members) return fail_with(members.error().message);
  device::MemberRecord record;
  // Starts from the record already stored for this member, if there is one, so that saving keeps
  // its other fields; only the id, the token and the addresses are replaced below.
  for (const auto& m : *members)
    if (m.id == key->id()) record = m;
  record.id = key->id();
  record.membership_token = token;
  record.direct_addresses = {*addr};
  if (auto saved = device::save_member(*store, record); !saved)
    return fail_with(saved.error().message);
  std::cout << "ok" << std::endl;
  return 0;
}

int admit(std::map<std::string, std::string>& o) {
  auto key = network::load_or_create_node_key(o["--node-key"]);
  // The reader takes a folder, so only the parent of the `--cluster-key` path counts here.
  auto cluster = service::root::read_cluster_key(fs::path(o["--cluster-key"]).parent_path());
  if (!key || !cluster || !*cluster) return fail_with("bad keys");
  // The token is bound to the id of the device's key and carries the Node right only. No join
  // runs: the saved record alone introduces the device, and it has no address.
  auto token = membership::issue_membership_token(**cluster, key->id(),
                                                  {membership::MemberRight::Node}, now_unix_secs());
  if (!token) return fail_with(token.error().message);
  auto store = device::open_state_store(o["--data"]);
  if (!store) return fail_with(store.error().message);
  device::MemberRecord record;
  record.id = key->id();
  record.device.name = "probe";
  record.membership_token = *token;
  if (auto saved = device::save_member(*store, record); !saved)
    return fail_with(saved.error().message);
  std::cout << "ok" << std::endl;
  return 0;
}

int write(std::map<std::string, std::string>& o) {
  auto key = network::load_or_create_node_key(o["--node-key"]);
  auto cluster = service::root::read_cluster_key(fs::path(o["--cluster-key"]).parent_path());
  auto via = node_addr(o["--via"]);
  if (!key || !cluster || !*cluster || !via) return fail_with("bad arguments");
  auto seed = membership::cluster_key_secret_bytes(**cluster);
  auto signer = consensus::state::SigningKey::from_seed(seed.bytes);
  // Signed once, before any connection, so every attempt below carries the same change with the
  // same number. `--n` must start with a number, since `std::stoull` throws otherwise.
  auto command = consensus::transport::sign_change_now(
      signer, std::stoull(o["--n"]), consensus::state::change::SetName{o["--name"]});
  std::vector<std::string> others;
  std::stringstream list(o["--others"]);
  for (std::string id; std::getline(list, id, ',');) others.push_back(id);
  std::string answer = run<std::string>([&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system pick a free port, so the probe does not collide with members
    // listening on the same computer.
    auto ep = network::Endpoint::bind(
        ex, network::EndpointConfig{
                *key, *network::parse_socket_addr("127.0.0.1:0"), {}, nullptr, {}, {}, nullptr});
    if (!ep) co_return "err " + ep.error().message;
    auto conn = co_await (*ep)->connect(*via, std::string(network::kAlpnRaft));
    if (!conn) co_return "err " + conn.error().message;
    consensus::transport::Call write{consensus::transport::call::Write{command}};
    // Holds the latest failure and is returned only when no target accepted; this first text
    // remains if the answers were of neither kind handled below.
    std::string last = "err no member took it";
    // The member takes the write itself when it leads; otherwise it passes it to the leader.
    std::vector<std::optional<std::string>> targets{std::nullopt};
    for (const auto& id : others) targets.emplace_back(id);
    // All attempts use the one connection to `via`. With `--others A,B` the calls are Write, Pass
    // to A, Pass to B; if Pass to A succeeds, B is never tried.
    for (const auto& target : targets) {
      consensus::transport::Call call = write;
      if (target)
        call = consensus::transport::Call{consensus::transport::call::Pass{
            *target, std::make_shared<consensus::transport::Call>(write)}};
      auto a = co_await consensus::transport::exchange_call(*conn, call);
      if (!a) {
        last = "err " + a.error().message;
        continue;
      }
      // A Write answer alone is no success: it may carry an error, and then the next target is
      // tried.
      if (auto* w = std::get_if<consensus::transport::answer::Write>(&a->v)) {
        if (!w->error) co_return "ok";
        last = "err " + *w->error;
      } else if (auto* r = std::get_if<consensus::transport::answer::Refused>(&a->v)) {
        last = "err " + r->text;
      }
    }
    (*ep)->close();
    co_return last;
  });
  std::cout << answer << std::endl;
  return answer == "ok" ? 0 : 1;
}

int knock(std::map<std::string, std::string>& o) {
  auto to = node_addr(o["--to"]);
  if (!to) return fail_with("bad --to");
  std::vector<std::string> alpns{
      std::string(network::kAlpnGossip), std::string(network::kAlpnJoin),
      std::string(network::kAlpnDoor),   std::string(service::root::kAlpnBlobs),
      std::string(network::kAlpnProbe),  std::string(network::kAlpnUpdate),
      std::string(network::kAlpnTensor), std::string(network::kAlpnAsk),
      std::string(network::kAlpnRaft),   std::string(network::kAlpnPerson)};
  std::string report = run<std::string>([&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto ep = network::Endpoint::bind(
        ex, network::EndpointConfig{network::NodeKey::generate(),
                                    *network::parse_socket_addr("127.0.0.1:0"),
                                    {},
                                    nullptr,
                                    {},
                                    {},
                                    nullptr});
    if (!ep) co_return "err " + ep.error().message;
    std::string out;
    for (const auto& alpn : alpns) {
      auto conn = co_await (*ep)->connect(*to, alpn);
      // A refused connection is a finding to report, so the loop goes on to the next protocol.
      if (!conn) {
        out += alpn + ": " + conn.error().message + "\n";
        continue;
      }
      // A protocol that speaks first is given one empty stream to refuse.
      if (auto s = co_await conn->open_stream()) (void)co_await s->finish();
      asio::steady_timer limit(ex, std::chrono::seconds(5));
      // Bounds the wait for a member that keeps the connection open: after five seconds the probe
      // closes it itself, which ends `wait_closed`. The handler holds its own copy of the
      // connection, and a cancelled timer arrives with an error code and closes nothing.
      limit.async_wait([c = *conn](boost::system::error_code ec) mutable {
        if (!ec) c.close(0, "no answer");
      });
      co_await conn->wait_closed();
      limit.cancel();
      auto info = conn->close_info();
      out += alpn + ": " + (info ? info->text() : std::string("open")) + "\n";
    }
    (*ep)->close();
    co_return out;
  });
  // Once `--to` parses, the exit code is 0 whatever the connections did; the outcome is in the
  // printed lines, and "done" marks their end.
  std::cout << report << "done" << std::endl;
  return 0;
}

// Reads the Raft store straight from disk, without network or a running service. The voter count
// comes from the Raft membership, the JSON from the agreed cluster state beside it.
int agreed(std::map<std::string, std::string>& o) {
  auto opened = consensus::store::open_raft_store(
      fs::path(o["--data"]) / consensus::store::kRaftStoreFileName, std::nullopt);
  if (!opened) return fail_with(opened.error().message);
  auto machine = opened->store.current_machine();
  std::cout << "voters=" << machine.membership.membership.voters().size() << "\n"
            << consensus::state::agreed_to_json(machine.agreed) << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail_with("usage: tavrin-service-probe COMMAND [--option value]...");
  std::string command = argv[1];
  // Options are collected before the command is looked at, so ones a command does not use are
  // silently ignored.
  auto o = options(argc, argv);
  if (command == "introduce") return introduce(o);
  if (command == "admit") return admit(o);
  if (command == "write") return write(o);
  if (command == "knock") return knock(o);
  if (command == "agreed") return agreed(o);
  return fail_with("unknown command " + command);
}
