#pragma once
// Inner state of the endpoint: everything that touches ngtcp2 and GnuTLS stays in this folder.
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>

#include "tavrin/common/encoding.hpp"
#include "tavrin/net/endpoint.hpp"

namespace tavrin::net::detail {

using Clock = std::chrono::steady_clock;

inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// A wake-up for coroutines on one thread: waiters check their condition, then wait; notify wakes
// every waiter.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}
  Task<void> wait();
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

struct StreamState {
  StreamState(const asio::any_io_executor& ex, std::int64_t i) : id(i), readable(ex), writable(ex) {}
  std::int64_t id;

  // Receiving: chunks as they arrived, the first one read from rx_front_off on.
  std::deque<Bytes> rx;
  std::size_t rx_front_off = 0;
  std::size_t rx_bytes = 0;
  bool rx_fin = false;
  std::optional<std::uint64_t> rx_reset;
  bool rx_discard = false;  // the owner went away: data is dropped as it comes

  // Sending: chunks from the first unacknowledged byte on; ngtcp2 keeps pointers into them.
  std::deque<Bytes> tx;
  std::uint64_t tx_base = 0;   // stream offset of tx.front()[0]
  std::uint64_t tx_acked = 0;  // everything below is acknowledged
  std::uint64_t tx_sent = 0;   // everything below was handed to ngtcp2
  std::uint64_t tx_end = 0;    // everything below was written by the owner
  std::size_t tx_idx = 0;      // chunk holding tx_sent
  std::size_t tx_idx_off = 0;  // its offset in that chunk
  bool fin_wanted = false;
  bool fin_sent = false;
  bool in_send_queue = false;
  std::optional<std::uint64_t> tx_stopped;  // the peer asked us to stop sending
  bool reset_local = false;
  bool closed = false;

  Signal readable;
  Signal writable;

  bool has_unsent() const { return tx_sent < tx_end || (fin_wanted && !fin_sent); }
};

class EndpointImpl;

struct ConnState : std::enable_shared_from_this<ConnState> {
  enum class Phase { handshake, established, closing, draining, dead };

  ConnState(EndpointImpl* e, const asio::any_io_executor& ex);
  ~ConnState();

  EndpointImpl* ep;
  asio::any_io_executor ex;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  bool is_server = false;
  Phase phase = Phase::handshake;
  bool was_established = false;

  std::optional<NodeId> expected_id;  // the dialled id (client)
  std::optional<NodeId> remote_id;    // proven in the handshake
  std::string wanted_alpn;            // client
  std::string alpn;
  std::string verify_error;
  sockaddr_storage remote_sa{};
  socklen_t remote_len = 0;
  std::optional<NodeId> relay_peer;  // set when the path goes through a relay
  TransportSettings settings;

  std::optional<CloseInfo> close;
  std::optional<std::pair<std::uint64_t, std::string>> pending_close;
  Bytes close_pkt;
  ngtcp2_tstamp close_until = 0;
  std::string close_reason_buf;

  std::map<std::int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> incoming;
  std::deque<std::shared_ptr<StreamState>> send_queue;
  std::vector<std::int64_t> deferred_shutdown_write;  // (stream id) after STOP_SENDING
  Signal incoming_signal;
  Signal state_signal;
  Signal streams_signal;
  std::vector<std::string> cids;

  asio::steady_timer timer;
  ngtcp2_tstamp armed = 0;   // when the timer fires
  ngtcp2_tstamp wanted = 0;  // when the connection needs it
  bool timer_running = false;

  ConnectionStats stats;

  bool closed() const { return phase >= Phase::closing; }
  std::string close_text() const;
  void wake_all();
};

class EndpointImpl : public std::enable_shared_from_this<EndpointImpl> {
 public:
  EndpointImpl(asio::any_io_executor ex, EndpointConfig config);
  ~EndpointImpl();
  Result<void> open();

  // Connections.
  Task<Result<Connection>> connect(NodeAddr addr, std::string alpn, TransportSettings settings);
  Task<Result<Connection>> accept();
  void close_conn(ConnState& c, std::uint64_t code, std::string_view reason, bool application);
  void schedule_flush(const std::shared_ptr<ConnState>& c);
  void write_packets(ConnState& c);
  void shutdown();

  // Relays.
  Task<bool> wait_relay(std::chrono::milliseconds limit);

  asio::any_io_executor ex;
  EndpointConfig config;
  asio::ip::udp::socket sock;
  sockaddr_storage local_sa{};
  socklen_t local_len = 0;
  gnutls_certificate_credentials_t cred = nullptr;
  bool closed = false;

  std::unordered_map<std::string, std::shared_ptr<ConnState>> by_cid;
  std::set<std::shared_ptr<ConnState>> conns;
  std::deque<std::shared_ptr<ConnState>> accepted;
  Signal accept_signal;

  struct RelayLink {
    Relay relay;
    std::optional<SocketAddr> addr;
    std::int64_t last_answer_ms = 0;
  };
  std::vector<RelayLink> relays;
  Signal relay_signal;

 private:
  friend struct ConnState;
  Task<Result<Connection>> connect_once(NodeId id, std::string alpn, TransportSettings settings,
                                        SocketAddr target, std::optional<NodeId> relay_peer,
                                        std::chrono::milliseconds handshake_limit);
  std::shared_ptr<ConnState> new_conn();
  Result<void> setup_tls(ConnState& c);
  void register_cid(ConnState& c, const std::uint8_t* data, std::size_t len);
  void unregister_cid(const std::uint8_t* data, std::size_t len);
  void feed(ConnState& c, const std::uint8_t* data, std::size_t len);
  void on_datagram(const std::uint8_t* data, std::size_t len, const sockaddr_storage& from, socklen_t fromlen,
                   std::optional<NodeId> relay_src);
  void on_relay_message(RelayLink& link, const std::uint8_t* data, std::size_t len);
  void accept_initial(const std::uint8_t* data, std::size_t len, const sockaddr_storage& from, socklen_t fromlen,
                      std::optional<NodeId> relay_src);
  void start_closing(ConnState& c, const ngtcp2_connection_close_error& ccerr);
  void fail_conn(ConnState& c, int liberr);
  void finalize(ConnState& c);
  void arm(ConnState& c);
  void on_expiry(ConnState& c);
  void after_read(ConnState& c);
  bool send_to(ConnState& c, const std::uint8_t* data, std::size_t len, std::size_t gso);
  bool send_raw(const sockaddr* sa, socklen_t salen, const std::uint8_t* data, std::size_t len, std::size_t gso);
  void flush_dirty();
  Task<void> recv_loop();
  Task<void> timer_loop(std::shared_ptr<ConnState> c);
  Task<void> relay_loop(std::size_t index);
  Task<void> unblock_loop();
  RelayLink* relay_by_addr(const sockaddr_storage& sa, socklen_t len);

  std::vector<std::shared_ptr<ConnState>> dirty_;
  bool flush_posted_ = false;
  bool send_blocked_ = false;
  bool gso_ok_ = true;
  Bytes blocked_buf_;
  std::size_t blocked_gso_ = 0;
  sockaddr_storage blocked_sa_{};
  socklen_t blocked_len_ = 0;
  Bytes tx_buf_;
  std::vector<std::uint8_t> rx_buf_;
  ngtcp2_callbacks callbacks_{};
};

}  // namespace tavrin::net::detail
