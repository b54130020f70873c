#pragma once
// The endpoint's loop: the asio glue that owns the socket, the connections' timers and the
// background tasks, reads the clock, and runs the connections' steps with the time it read.
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quic/connection.hpp"
#include "quic/connection_table.hpp"
#include "quic/handshake_gate.hpp"
#include "quic/punch.hpp"
#include "quic/relay_client.hpp"
#include "quic/tls.hpp"
#include "quic/udp_socket.hpp"
#include "tasks.hpp"

namespace tavrin::network::detail {

// The socket addresses at which others can reach a socket bound to `local` directly: that
// address, or every interface's for an unspecified one.
std::vector<SocketAddr> addresses_of(const SocketAddr& local);

class EndpointImpl final : public ConnHost, public std::enable_shared_from_this<EndpointImpl> {
 public:
  EndpointImpl(asio::any_io_executor ex, EndpointConfig config);
  ~EndpointImpl();
  Result<void> open();

  Task<Result<Connection>> connect(NodeAddr addr, std::string alpn, TransportSettings settings);
  Task<Result<Connection>> accept();
  Task<bool> wait_relay(std::chrono::milliseconds limit) { return relays.wait(limit); }
  EndpointLoad load() const;
  // Closes every connection and the socket, and ends the background tasks.
  void shutdown();
  // Starts background work for a connection, which ends with its endpoint.
  static void spawn_for(const Connection& connection, Task<void> task);

  asio::any_io_executor ex;
  EndpointConfig config;
  SocketAddr local;
  RelayClient relays;
  OwnPeers own_peers;  // none: every peer is a stranger
  bool closed = false;

  // ConnHost
  bool send(ConnState& c, std::span<const std::uint8_t> packets, std::size_t segment) override;
  bool send_blocked() const override { return sock_.blocked(); }
  std::span<std::uint8_t> packet_buffer() override { return tx_buf_; }
  void add_cid(ConnState& c, const std::string& key) override { table_.add_cid(c, key); }
  void remove_cid(const std::string& key) override { table_.remove_cid(key); }
  bool serves(std::string_view alpn) const override;
  void accepted(ConnState& c) override;
  void arm(ConnState& c) override;
  void ended(ConnState& c) override;
  void flush_soon(ConnState& c) override;
  void close(ConnState& c, std::uint64_t code, std::string_view reason) override;

 private:
  Task<Result<Connection>> connect_once(NodeId id, std::string alpn, TransportSettings settings,
                                        SocketAddr target, std::optional<NodeId> relay_peer,
                                        std::chrono::milliseconds handshake_limit);
  bool send_raw(const SocketAddr& to, std::span<const std::uint8_t> data, std::size_t segment);
  Puncher::Hooks punch_hooks();
  // The connections through the relay with `peer` send straight to `path` from now on, or (none)
  // through the relay again.
  void path_changed(const NodeId& peer, const std::optional<SocketAddr>& path);
  Task<void> punch_loop();
  void on_datagram(std::span<const std::uint8_t> datagram, const SocketAddr& from,
                   std::optional<NodeId> relay_src, Timestamp now);
  void accept_initial(std::span<const std::uint8_t> datagram, const SocketAddr& from,
                      std::optional<NodeId> relay_src, Timestamp now);
  void flush_dirty(Timestamp now);
  // Runs the expiry of a connection whose time has already come, from the loop's queue.
  void expire_soon(ConnState& c);
  Task<void> recv_loop();
  Task<void> timer_loop(std::shared_ptr<ConnState> c);
  Task<void> unblock_loop();

  Credentials cred_;
  UdpSocket sock_;
  ConnectionTable table_;
  HandshakeGate gate_;
  Puncher punch_;
  Signal accept_signal_;
  std::vector<std::shared_ptr<ConnState>> dirty_;
  bool flush_posted_ = false;
  std::vector<std::shared_ptr<ConnState>> due_;
  Bytes tx_buf_;
  Bytes rx_buf_;
  // Declared last, so destroyed first: its tasks are cancelled while what they wait on stands.
  TaskGroup tasks_;
};

}  // namespace tavrin::network::detail
