#pragma once
// The peer-to-peer QUIC endpoint: connections addressed by node id, carried directly over UDP or
// through a relay, each side proving its node key in the handshake.
//
// An endpoint and everything reached through it (connections, streams) live on one executor,
// which must be run by a single thread; call them from coroutines on that executor.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tavrin/common/error.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/network/relay.hpp"

namespace tavrin::network {

namespace asio = boost::asio;
template <class T>
using Task = asio::awaitable<T>;
using SocketAddr = asio::ip::udp::endpoint;

// Protocol identifiers (ALPN) of the system's peer protocols.
inline constexpr std::string_view kAlpnTensor = "tavrin/tensor/1";
inline constexpr std::string_view kAlpnProbe = "tavrin/probe/1";
inline constexpr std::string_view kAlpnJoin = "tavrin/join/1";
inline constexpr std::string_view kAlpnDoor = "tavrin/door/1";
inline constexpr std::string_view kAlpnAsk = "tavrin/ask/1";
inline constexpr std::string_view kAlpnRaft = "tavrin/raft/1";
inline constexpr std::string_view kAlpnPerson = "tavrin/person/1";
inline constexpr std::string_view kAlpnUpdate = "tavrin/update/1";

// Reads "ip:port" or "[ipv6]:port".
Result<SocketAddr> parse_socket_addr(std::string_view text);
std::string socket_addr_text(const SocketAddr& addr);

struct TransportSettings {
  std::chrono::milliseconds keep_alive{5000};
  std::chrono::milliseconds idle_timeout{30000};
  // How long an accepted connection's handshake may take (at most the idle time-out).
  std::chrono::milliseconds handshake_timeout{5000};
};

// Where a node may be reached: direct socket addresses and relays (their tokens play no part).
struct NodeAddr {
  NodeId id;
  std::vector<SocketAddr> direct;
  std::vector<std::string> relay_urls;
};

// What an endpoint holds for peers it has not served yet.
struct EndpointLoad {
  std::size_t connections = 0;
  std::size_t half_open = 0;   // incoming handshakes not finished
  std::size_t unaccepted = 0;  // established incoming connections that accept() has not taken
};

// The static address lookup shared between an endpoint and its owner (thread-safe).
class AddressBook {
 public:
  void set(NodeAddr addr);
  void remove(const NodeId& id);
  std::optional<NodeAddr> find(const NodeId& id) const;

 private:
  mutable std::mutex mutex_;
  std::map<NodeId, NodeAddr> entries_;
};

// Why a connection ended.
struct CloseInfo {
  enum class Kind { application, transport, idle, endpoint };
  Kind kind = Kind::application;
  bool by_peer = false;
  std::uint64_t code = 0;
  std::string reason;
  // A one-line text such as "closed by the peer (code 403: not a member of this cluster)".
  std::string text() const;
};

struct ConnectionStats {
  std::uint64_t datagrams_received = 0;
  std::uint64_t datagrams_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t bytes_sent = 0;
  // The smoothed round-trip time of the path; none before the first sample.
  std::optional<std::chrono::nanoseconds> rtt;
};

class LocalDiscovery;

namespace detail {
struct ConnState;
struct StreamState;
class EndpointImpl;
}  // namespace detail

// One bidirectional stream. Move-only; dropping it before the stream ended resets it.
class Stream {
 public:
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  std::int64_t id() const;
  // Reads what has arrived, at least one byte; 0 at the end of the stream.
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer);
  // Reads exactly buffer.size() bytes; the end of the stream before that is an error.
  Task<Result<void>> read_exact(std::span<std::uint8_t> buffer);
  // Queues all of data for sending (waiting while too much is unacknowledged).
  Task<Result<void>> write(std::span<const std::uint8_t> data);
  // Ends the sending direction after what was written.
  Task<Result<void>> finish();
  // Abandons both directions with an application code.
  void reset(std::uint64_t code = 0);

 private:
  friend class Connection;
  friend class detail::EndpointImpl;
  Stream(std::shared_ptr<detail::ConnState> conn, std::shared_ptr<detail::StreamState> stream);
  std::shared_ptr<detail::ConnState> conn_;
  std::shared_ptr<detail::StreamState> stream_;
};

// A handle of an established connection, whose peer's node id has been proven. Copies share it.
class Connection {
 public:
  Connection() = default;
  bool valid() const { return state_ != nullptr; }
  const NodeId& remote_id() const;
  const std::string& alpn() const;
  // Whether its packets go through a relay now: a connection made through one leaves it once the
  // peer answers on a direct path, and goes back when that path falls silent.
  bool via_relay() const;
  // The peer's socket address, or the relay's while the packets go through one.
  SocketAddr remote_addr() const;

  Task<Result<Stream>> open_stream();
  // The next stream the peer opened; fails once the connection is closed.
  Task<Result<Stream>> accept_stream();
  // Closes with an application code and reason (sent to the peer); later calls do nothing.
  void close(std::uint64_t code, std::string_view reason);
  bool is_closed() const;
  std::optional<CloseInfo> close_info() const;
  Task<void> wait_closed() const;
  ConnectionStats stats() const;

 private:
  friend class detail::EndpointImpl;
  explicit Connection(std::shared_ptr<detail::ConnState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ConnState> state_;
};

// The close code of an incoming connection the endpoint or its owner has no room for now; the
// peer may try again.
inline constexpr std::uint64_t kCloseBusy = 503;

// Whether a peer, by the node id it proved, is one of this node's own (a member of its cluster).
using OwnPeers = std::function<bool(const NodeId& id)>;

struct EndpointConfig {
  NodeKey key;
  SocketAddr listen;
  std::vector<Relay> relays;                  // empty: no relay at all
  std::shared_ptr<AddressBook> address_book;  // may be null
  std::vector<std::string> alpns;             // accepted protocols of incoming connections
  TransportSettings incoming;                 // settings of accepted connections
  std::shared_ptr<LocalDiscovery> discovery;  // may be null; told our direct addresses
};

class Endpoint {
 public:
  static Result<std::shared_ptr<Endpoint>> bind(asio::any_io_executor executor,
                                                EndpointConfig config);
  ~Endpoint();

  const NodeId& id() const;
  SocketAddr local_addr() const;
  // The socket addresses at which others can reach this endpoint directly.
  std::vector<SocketAddr> direct_addresses() const;
  asio::any_io_executor executor() const;

  void set_alpns(std::vector<std::string> alpns);
  // Who counts as this node's own from now on (none at first: every peer is a stranger). An own
  // peer's connections pass the limits on connections waiting to be accepted, which are meant
  // for strangers.
  void set_own_peers(OwnPeers own);
  // Dials a node by id. With no address given, the address book, then the local discovery is asked.
  // A direct path found to the node while meeting it through a relay is tried first, then the
  // direct addresses, then each relay. Succeeds once the handshake is confirmed and
  // the peer has proven the dialled node id and agreed on the protocol. A peer that closed with
  // kCloseBusy before the handshake was confirmed fails it with ErrorKind::Capacity.
  Task<Result<Connection>> connect(NodeAddr addr, std::string alpn,
                                   TransportSettings settings = {});
  // The next incoming connection whose handshake is confirmed; fails once the endpoint is closed.
  Task<Result<Connection>> accept();
  // Waits until one relay answered, at most `limit`; true when one did (at once when none is set).
  Task<bool> wait_relay(std::chrono::milliseconds limit);
  bool has_relays() const;
  EndpointLoad load() const;

  // Closes every connection and the socket.
  void close();
  bool is_closed() const;

 private:
  explicit Endpoint(std::shared_ptr<detail::EndpointImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::EndpointImpl> impl_;
};

// Binds the node's endpoint (the node service's way): the address book of members, the relays
// (may be empty) and the listen address; the accepted protocols are set later by the router.
Task<Result<std::shared_ptr<Endpoint>>> bind_endpoint(const NodeKey& key,
                                                      std::shared_ptr<AddressBook> book,
                                                      std::shared_ptr<LocalDiscovery> discovery,
                                                      std::vector<Relay> relays, SocketAddr listen);
// Binds an endpoint without address book that accepts the given protocols (the join flows' way).
Task<Result<std::shared_ptr<Endpoint>>> bind_endpoint_with_relays(const NodeKey& key,
                                                                  std::vector<std::string> alpns,
                                                                  SocketAddr listen,
                                                                  std::vector<Relay> relays);
// Nothing when no relays are given or one answers within 10 s, otherwise the warning text.
Task<std::optional<std::string>> check_relay_reachable(Endpoint& endpoint);

}  // namespace tavrin::network
