/*
 * Runs the joining side: it connects to the inviter named in the ticket, proves knowledge of the
 * secret, and stores the cluster once the answer's token is verified. join_with_ticket owns the
 * store and the endpoint and performs the checks around the exchange, while exchange does the
 * network steps and writes nothing to the store, so a failure there leaves the device without a
 * membership. The symbols are reported while the answer is still pending, since the owner compares
 * them before answering. The relay check and the message sender are also used by the inviting
 * side.
 */
#include "tavrin/joining/join.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <ostream>

#include "tavrin/common/time.hpp"
#include "tavrin/device/cluster_records.hpp"
#include "tavrin/membership/invitation.hpp"
#include "tavrin/membership/join_frame.hpp"
#include "tavrin/network/identity.hpp"

namespace tavrin::joining {

namespace asio = boost::asio;

// Holds the stream by reference, so it must outlive the returned function.
SymbolsReporter terminal_reporter(std::ostream& out) {
  return [&out](const Symbols& symbols) {
    out << "Check that the inviting device shows:  " << membership::symbols_line(symbols) << "\n";
    out << "Waiting for its owner to confirm...\n";
    out.flush();
  };
}

// The length is checked first to give a clear message; 32 bytes may still fail the conversion,
// which is reported separately.
Result<NodeId> parse_node_id(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 32) return fail("node id: not 32 bytes");
  auto id = network::node_id_from_bytes(bytes);
  if (!id) return fail("node id: " + id.error().message);
  return *id;
}

// Turns the network layer's optional warning into an error, so both commands stop here rather than
// go on with a relay they cannot reach.
Task<Result<void>> check_relay_reachable(network::Endpoint& endpoint) {
  auto warning = co_await network::check_relay_reachable(endpoint);
  if (warning) co_return fail(*warning);
  co_return Result<void>{};
}

// How long the joiner waits for an answer: the ticket's remaining time plus 30 s, but at least 150
// s and at most 86,430 s. 60,000 ms gives 150 s, 600,000 ms gives 630 s. The steps meet at both
// limits: 120,000 ms gives 150 s by either rule.
std::chrono::milliseconds answer_time_limit(std::int64_t remaining_ms) {
  using namespace std::chrono;
  if (remaining_ms < 0) remaining_ms = 0;
  if (remaining_ms < 120'000) return seconds(150);
  if (remaining_ms <= 86'400'000) return milliseconds(remaining_ms) + seconds(30);
  return seconds(86'430);
}

// Sends one answer and ends the stream. Write and finish errors are returned; what happens
// afterwards does not change the result.
Task<Result<void>> send_join_message(network::Connection& connection, network::Stream& stream,
                                     const v1::JoinResponse& response) {
  JoinStream js{stream};
  if (auto w = co_await membership::write_join_message(js, response); !w) co_return w;
  if (auto f = co_await stream.finish(); !f)
    co_return fail("finishing a join stream: " + f.error().message);
  using namespace asio::experimental::awaitable_operators;
  // Closing right away could lose an answer still on its way. The joiner closes once it has read
  // it, so this normally ends early; after 10 s the answer counts as sent anyway.
  co_await (connection.wait_closed() || sleep_for(std::chrono::seconds(10)));
  co_return Result<void>{};
}

namespace {

// What the exchange with the inviter yields when it accepts.
struct JoinOutcome {
  std::string cluster_name;
  // Set only after it was verified against the ticket's cluster and this device's id.
  Bytes token;
  std::vector<NodeId> members;
};

// Steps from connecting to the parsed answer; the caller closes the endpoint afterwards.
Task<Result<JoinOutcome>> exchange(network::Endpoint& endpoint, const membership::Ticket& ticket,
                                   const std::vector<network::Relay>& relays,
                                   const v1::DeviceInfo& device, const SymbolsReporter& reporter) {
  network::NodeAddr addr;
  addr.id = ticket.inviter;
  // Repeated addresses are dropped while the ticket's order is kept; the relay URLs below are
  // treated alike.
  for (const auto& a : ticket.direct_addrs)
    if (std::find(addr.direct.begin(), addr.direct.end(), a) == addr.direct.end())
      addr.direct.push_back(a);
  for (const auto& r : relays)
    if (std::find(addr.relay_urls.begin(), addr.relay_urls.end(), r.url) == addr.relay_urls.end())
      addr.relay_urls.push_back(r.url);
  auto conn = co_await endpoint.connect(std::move(addr), std::string(network::kAlpnJoin));
  if (!conn) co_return fail("connecting to the inviter: " + conn.error().message);
  auto stream = co_await conn->open_stream();
  if (!stream) {
    conn->close(0, "joined");
    co_return fail("opening a join stream: " + stream.error().message);
  }
  const NodeId& self = endpoint.id();
  // The request carries this proof, made from the secret and the device's own id, and not the
  // secret itself.
  const membership::JoinProof proof = membership::join_proof(ticket.one_time_secret, self);
  v1::JoinRequest request;
  request.device = device;
  request.secret_proof.assign(proof.begin(), proof.end());
  JoinStream js{*stream};
  if (auto w = co_await membership::write_join_message(js, request); !w) {
    conn->close(0, "joined");
    co_return std::unexpected(w.error());
  }
  // Comes after the request is written and before the long wait, so both screens can be compared
  // in the meantime. An empty reporter is allowed.
  if (reporter)
    reporter(membership::short_auth_symbols(ticket.inviter, self, ticket.one_time_secret));

  // An expiry reached since the first check counts as 0 ms left, which still allows 150 s.
  const auto limit = answer_time_limit(
      ticket.expires_unix_ms > now_unix_ms() ? ticket.expires_unix_ms - now_unix_ms() : 0);
  using namespace asio::experimental::awaitable_operators;
  auto raced = co_await (membership::read_join_message<v1::JoinResponse>(js) || sleep_for(limit));
  // Closes before the result is examined, so each outcome below leaves a closed connection. It
  // also ends the inviter's wait for the close.
  conn->close(0, "joined");
  if (raced.index() == 1) co_return fail("joining: the inviter did not answer");
  auto& answer = std::get<0>(raced);
  if (!answer) co_return std::unexpected(answer.error());
  if (!answer->accepted) co_return fail("joining: " + answer->reason);
  // An accepted flag is not enough: the token must hold for the ticket's cluster and this id, or
  // the join fails.
  auto checked =
      membership::verify_membership_token(ticket.cluster, self, answer->membership_token, {});
  if (!checked) co_return std::unexpected(checked.error());
  JoinOutcome outcome{answer->cluster_name, answer->membership_token, {}};
  // One malformed member id rejects the whole answer, and nothing has been stored by then.
  for (const auto& m : answer->members) {
    auto id = parse_node_id(m.ed25519_public_key);
    if (!id) co_return std::unexpected(id.error());
    outcome.members.push_back(*id);
  }
  co_return outcome;
}

}  // namespace

// Local checks come first, then the network exchange, then the optional check on this device, and
// storage last. An existing membership is never replaced: it ends the join with a Precondition
// error.
Task<Result<device::ClusterMembership>> join_with_ticket(std::filesystem::path data_dir,
                                                         membership::Ticket ticket,
                                                         v1::DeviceInfo device,
                                                         SymbolsReporter reporter,
                                                         SymbolsCheck check) {
  auto store = device::open_state_store(data_dir);
  if (!store) co_return std::unexpected(store.error());
  auto existing = device::read_membership(*store);
  if (!existing) co_return std::unexpected(existing.error());
  if (*existing)
    co_return fail(ErrorKind::Precondition,
                   "this device already belongs to " + (*existing)->cluster_name);
  // A ticket is expired at the very millisecond it names. Testing this before the key is loaded
  // keeps a late ticket from creating a key or opening a socket.
  if (now_unix_ms() >= ticket.expires_unix_ms)
    co_return fail("this ticket has expired: ask for a new one");
  auto key = network::load_or_create_node_key(data_dir / "node.key");
  if (!key) co_return std::unexpected(key.error());
  std::vector<network::Relay> relays;
  for (const auto& text : ticket.relay_urls) {
    auto relay = network::parse_relay_address(text);
    if (!relay) co_return std::unexpected(relay.error());
    relays.push_back(std::move(*relay));
  }
  // No protocol names are offered because this side only connects; port 0 lets the system choose
  // one.
  auto endpoint = co_await network::bind_endpoint_with_relays(
      *key, {}, network::SocketAddr(asio::ip::address_v4::any(), 0), relays);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  if (auto reachable = co_await joining::check_relay_reachable(**endpoint); !reachable) {
    (*endpoint)->close();
    co_return std::unexpected(reachable.error());
  }
  const NodeId self = (*endpoint)->id();
  // Overwrites whatever id the caller put in, so the device info always matches the key in use.
  device.id = v1::NodeId{.ed25519_public_key = Bytes(self.bytes.begin(), self.bytes.end())};

  auto outcome = co_await exchange(**endpoint, ticket, relays, device, reporter);
  // The close packet gets its chance to leave before the socket goes.
  co_await sleep_for(std::chrono::milliseconds(100));
  (*endpoint)->close();
  // Examined only after the close above, so success and failure both release the endpoint.
  if (!outcome) co_return std::unexpected(outcome.error());
  // Asked once the token is verified but before anything is stored, so a no leaves no membership
  // here. Without a check function the step is skipped.
  if (check &&
      !co_await check(membership::short_auth_symbols(ticket.inviter, self, ticket.one_time_secret)))
    co_return fail("joining: the symbols were not confirmed on this device, so it did not join");

  const device::JoinedCluster joined{ticket.cluster, outcome->cluster_name, outcome->token,
                                     outcome->members};
  auto stored = device::store_join_result(*store, joined, self, device, now_unix_ms());
  if (!stored) co_return stored;
  if (auto r = device::save_relays(*store, ticket.relay_urls); !r)
    co_return std::unexpected(r.error());
  if (auto r =
          device::find_member_record(*store, ticket.inviter, std::nullopt, ticket.direct_addrs);
      !r)
    co_return std::unexpected(r.error());
  co_return stored;
}

}  // namespace tavrin::joining
