#pragma once
// One QUIC connection on ngtcp2: its state and its steps (a datagram in, packets out, an expiry,
// a close). The steps read no clock and own no socket or timer: the endpoint's loop passes the
// time in and carries the packets through the ConnHost it implements.
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quic/stream_state.hpp"
#include "signal.hpp"
#include "tavrin/network/endpoint.hpp"

namespace tavrin::network::detail {

// Nanoseconds on the loop's steady clock, as ngtcp2 counts time.
using Timestamp = ngtcp2_tstamp;
inline constexpr Timestamp kNever = UINT64_MAX;
// Packets per send call at most, and the room their batch takes.
inline constexpr std::size_t kMaxBatch = 64;
inline constexpr std::size_t kPacketBufferSize =
    kMaxBatch * NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE + 2048;

struct ConnState;

// What a connection needs from the endpoint that carries it.
class ConnHost {
 public:
  // Sends one datagram, or a run of `segment`-byte datagrams; false when the socket is full.
  virtual bool send(ConnState& c, std::span<const std::uint8_t> packets, std::size_t segment) = 0;
  // While the socket is full, no packets are made: they would only queue.
  virtual bool send_blocked() const = 0;
  // Room for one batch of packets, shared by every connection of the endpoint.
  virtual std::span<std::uint8_t> packet_buffer() = 0;
  virtual void add_cid(ConnState& c, const std::string& key) = 0;
  virtual void remove_cid(const std::string& key) = 0;
  // Whether incoming connections may speak this protocol.
  virtual bool serves(std::string_view alpn) const = 0;
  // A server connection finished its handshake: it waits for accept().
  virtual void accepted(ConnState& c) = 0;
  // The connection's expiry() may have moved.
  virtual void arm(ConnState& c) = 0;
  // The connection ended: forget it.
  virtual void ended(ConnState& c) = 0;

  // Entry points of the handles (Connection, Stream), which run outside the loop's steps.
  virtual void flush_soon(ConnState& c) = 0;
  virtual void close(ConnState& c, std::uint64_t code, std::string_view reason) = 0;

 protected:
  ~ConnHost() = default;
};

struct ConnState : std::enable_shared_from_this<ConnState> {
  enum class Phase { handshake, established, closing, draining, dead };

  ConnState(ConnHost* host, const asio::any_io_executor& ex);
  ~ConnState();
  ConnState(const ConnState&) = delete;
  ConnState& operator=(const ConnState&) = delete;

  ConnHost* host;  // none once the connection ended
  asio::any_io_executor ex;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  bool is_server = false;
  Phase phase = Phase::handshake;
  bool was_established = false;
  bool window_open = false;  // an incoming connection's whole window was given

  std::optional<NodeId> expected_id;  // the dialled id (client)
  std::optional<NodeId> remote_id;    // proven in the handshake
  std::string wanted_alpn;            // client
  std::string alpn;
  std::string verify_error;
  SocketAddr local;
  SocketAddr remote;
  std::optional<NodeId> relay_peer;  // set when the path goes through a relay
  // A connection through a relay whose peer answered directly: its packets go straight there
  // (its path for QUIC stays the relay's, so that the move is the endpoint's alone).
  std::optional<SocketAddr> direct_path;
  TransportSettings settings;

  std::optional<CloseInfo> close_info;
  std::optional<std::pair<std::uint64_t, std::string>> pending_close;
  Bytes close_pkt;
  Timestamp close_until = 0;
  std::string close_reason_buf;

  std::map<std::int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> incoming;
  std::deque<std::shared_ptr<StreamState>> send_queue;
  std::vector<std::int64_t> deferred_shutdown_write;  // (stream id) after STOP_SENDING
  Signal incoming_signal;
  Signal state_signal;
  Signal streams_signal;
  std::vector<std::string> cids;

  // The loop's wake-up for this connection; the steps never touch it.
  struct Wakeup {
    explicit Wakeup(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    Timestamp armed = 0;   // when the timer fires
    Timestamp wanted = 0;  // when the connection needs it
    bool running = false;
  } wakeup;

  ConnectionStats stats;

  bool closed() const { return phase >= Phase::closing; }
  std::string close_text() const;
  void wake_all();
  std::shared_ptr<StreamState> stream(std::int64_t id) const;
  // Puts a stream with something to send in the send queue.
  void queue(const std::shared_ptr<StreamState>& s);
  void add_cid(const std::uint8_t* data, std::size_t len);
  void remove_cid(const std::uint8_t* data, std::size_t len);
  // The path of the connection's packets, for ngtcp2.
  ngtcp2_path path();
  // When the connection next needs the loop: ngtcp2's expiry, or the end of the closing period.
  Timestamp expiry() const;

  // The steps, each at the loop's time `now`. After a datagram, true when packets may be due.
  // Sending runs first whatever timers are due, so that a passed expiry never lingers.
  bool receive(std::span<const std::uint8_t> datagram, Timestamp now);
  void send_packets(Timestamp now);
  void on_expiry(Timestamp now);
  // Closes with a code and reason sent to the peer; nothing once closing.
  void close(std::uint64_t code, std::string_view reason, bool application, Timestamp now);
  // Ends at once: nothing more is sent or received.
  void end();

  // The handshake's verdict on the protocol and the peer (from ngtcp2's callbacks).
  void on_handshake_completed();
  void on_established();
  // Gives an accepted incoming connection its whole window.
  void open_window();

 private:
  bool send(std::span<const std::uint8_t> packets, std::size_t segment);
  // Runs ngtcp2's due timers; false when that ended or closed the connection.
  bool run_timers(Timestamp now);
  void on_error(int liberr, Timestamp now);
  void start_closing(const ngtcp2_connection_close_error& ccerr, Timestamp now);
};

// The data a peer may send on a connection in all before the application reads. An incoming
// connection gets only a small part of it until accept() took it (open_window()).
inline constexpr std::uint64_t kConnectionWindow = 8u << 20;
inline constexpr std::uint64_t kUnacceptedWindow = 64u << 10;

// ngtcp2's callbacks of every connection.
const ngtcp2_callbacks& quic_callbacks();

// The first packets of a connection. Both sides get the transport settings and their ALPN and
// TLS set up; the caller then adds the connection to its table and runs its steps.
struct DialParams {
  NodeId id;
  std::string alpn;
  TransportSettings settings;
  SocketAddr local;
  SocketAddr remote;
  std::optional<NodeId> relay_peer;
  std::chrono::milliseconds handshake_limit;
};
Result<std::shared_ptr<ConnState>> dial(ConnHost& host, const asio::any_io_executor& ex,
                                        gnutls_certificate_credentials_t cred,
                                        const DialParams& params, Timestamp now);
struct AcceptParams {
  TransportSettings settings;
  SocketAddr local;
  SocketAddr remote;
  std::optional<NodeId> relay_peer;
  // The client's first connection id, read from the Retry token it brought back.
  std::optional<ngtcp2_cid> original_dcid;
};
// The server side, from a client's first datagram; none when it is not one or is refused.
std::shared_ptr<ConnState> accept_first(ConnHost& host, const asio::any_io_executor& ex,
                                        gnutls_certificate_credentials_t cred,
                                        const AcceptParams& params,
                                        std::span<const std::uint8_t> datagram, Timestamp now);

// The key of a connection id in the endpoint's table.
inline std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}
inline constexpr std::size_t kCidLen = 18;

}  // namespace tavrin::network::detail
