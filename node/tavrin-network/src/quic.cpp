// The QUIC endpoint on ngtcp2 and GnuTLS.
#include "quic.hpp"
#include "tavrin/common/socket_address.hpp"

#include <arpa/inet.h>
#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "tavrin/common/time.hpp"
#include "tavrin/net/discovery.hpp"
#include "tavrin/net/relay_wire.hpp"

#ifndef UDP_SEGMENT
// Fallback for system headers that lack this Linux constant. send_raw uses it as the control
// message type that tells the kernel how to cut one large buffer into datagrams.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
// Fallback as above, for the receiving direction: open() switches it on, and recv_loop reads the
// segment size from a control message of this type.
#define UDP_GRO 104
#endif

namespace tavrin::net {

using detail::ConnState;
using detail::EndpointImpl;
using detail::now_ts;
using detail::StreamState;
using detail::Clock;

namespace {

// Length of the connection ids this endpoint gives out. Packets with a short header carry no id
// length, so on_datagram must pass this value to the decoder. Ids of another length would no
// longer be found in by_cid.
constexpr std::size_t kCidLen = 18;
constexpr std::size_t kMaxUnacked = 8u << 20;     // bytes a stream may have queued and unacknowledged
constexpr std::size_t kChunk = 64u << 10;         // smallest send chunk
constexpr std::size_t kMaxBatch = 64;             // datagrams per sendmsg
constexpr std::size_t kMaxConnections = 4096;     // new handshakes are dropped beyond this
// Removes every TLS version and adds back 1.3 alone, since QUIC is defined on TLS 1.3. The
// middlebox compatibility mode is switched off because QUIC does not allow it.
constexpr char kPriority[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

std::string cid_key(const std::uint8_t* data, std::size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }

// ngtcp2 uses UINT64_MAX for "no expiry". Converted straight to signed nanoseconds it would become
// -1, a moment in the past, and the timer would fire at once, so it is mapped to the latest time
// point instead.
Clock::time_point to_time_point(ngtcp2_tstamp ts) {
  if (ts == UINT64_MAX) return Clock::time_point::max();
  return Clock::time_point(std::chrono::nanoseconds(ts));
}

SocketAddr to_endpoint(const sockaddr_storage& sa, socklen_t len) {
  SocketAddr ep;
  std::size_t n = std::min<std::size_t>(len, ep.capacity());
  std::memcpy(ep.data(), &sa, n);
  ep.resize(n);
  return ep;
}

// The whole storage is zeroed before the copy, so the bytes behind a short IPv4 address have a
// fixed value.
void from_endpoint(const SocketAddr& ep, sockaddr_storage& sa, socklen_t& len) {
  std::memset(&sa, 0, sizeof sa);
  std::memcpy(&sa, ep.data(), ep.size());
  len = static_cast<socklen_t>(ep.size());
}

// Compares only port and address for IPv4 and IPv6, so flow labels or padding make no difference.
// Families must match: an IPv4 address and its IPv4-mapped IPv6 form count as different. This is
// why connect_once and relay_loop map IPv4 targets when the socket is IPv6, as the kernel reports
// such senders in mapped form.
bool same_addr(const sockaddr_storage& a, socklen_t alen, const sockaddr_storage& b, socklen_t blen) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    auto& x = reinterpret_cast<const sockaddr_in&>(a);
    auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, 16) == 0;
  }
  return alen == blen && std::memcmp(&a, &b, alen) == 0;
}

ConnState* conn_of(void* user_data) { return static_cast<ConnState*>(user_data); }

// Returns a shared pointer, so the stream state outlives its removal from the map while a callback
// still uses it. The result is null for a stream that has closed or was never registered, and
// callers must check for that.
std::shared_ptr<StreamState> find_stream(ConnState& c, std::int64_t id) {
  auto it = c.streams.find(id);
  return it == c.streams.end() ? nullptr : it->second;
}

// ---- ngtcp2 callbacks --------------------------------------------------------------------------

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnState*>(ref->user_data)->conn; }

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }

// ngtcp2 calls this when it wants a further id for the peer to address us by. The id goes into
// by_cid so that datagrams sent to it reach this connection, and into cids so that finalize can
// take it out again.
int get_new_connection_id_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                             void* user_data) {
  auto* c = conn_of(user_data);
  randombytes_buf(cid->data, cidlen);
  cid->datalen = cidlen;
  randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  if (c->ep) {
    auto key = cid_key(cid->data, cidlen);
    c->ep->by_cid[key] = c->shared_from_this();
    c->cids.push_back(key);
  }
  return 0;
}

// The reverse of get_new_connection_id_cb: both by_cid and cids must forget the id, as each by_cid
// entry holds a shared pointer that keeps the connection alive.
int remove_connection_id_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  auto* c = conn_of(user_data);
  auto key = cid_key(cid->data, cid->datalen);
  if (c->ep) c->ep->by_cid.erase(key);
  std::erase(c->cids, key);
  return 0;
}

// Registers a stream the peer opened and queues it for accept_stream. Streams opened here are
// skipped because open_stream enters them in the map itself. In a QUIC stream id, bit 0 tells who
// opened it and bit 1 marks it unidirectional: id 4 is a client's bidirectional stream, id 2 a
// client's unidirectional one.
int stream_open_cb(ngtcp2_conn* conn, std::int64_t id, void* user_data) {
  auto* c = conn_of(user_data);
  if (ngtcp2_conn_is_local_stream(conn, id)) return 0;
  if ((id & 0x2) != 0) return 0;  // no unidirectional streams are served
  auto s = std::make_shared<StreamState>(c->ex, id);
  c->streams[id] = s;
  c->incoming.push_back(s);
  c->incoming_signal.notify();
  return 0;
}

// Copies the bytes, because ngtcp2's buffer is valid only during the callback. Flow-control credit
// is not given back here but in read_some, once the reader has taken the data. A slow reader
// therefore holds the sender back instead of letting rx grow without limit.
int recv_stream_data_cb(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* user_data, void*) {
  auto* c = conn_of(user_data);
  auto s = find_stream(*c, id);
  if (!s || s->rx_discard) {
    // Nobody will read these bytes, so their credit is returned at once. Otherwise they would use
    // up the window that the connection's other streams share.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  if (len > 0) {
    s->rx.emplace_back(data, data + len);
    s->rx_bytes += len;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
  s->readable.notify();
  return 0;
}

// ngtcp2 refers to stream data by pointer and may have to send it again, so chunks stay in tx
// until they are acknowledged. Only whole chunks are released: with tx_base 0, chunks of 100 and
// 50 bytes and 120 bytes acknowledged, the first goes, tx_base becomes 100, and the second stays
// because it ends at 150.
int acked_stream_data_offset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                                void* user_data, void*) {
  auto* c = conn_of(user_data);
  auto s = find_stream(*c, id);
  if (!s) return 0;
  s->tx_acked = std::max(s->tx_acked, offset + len);
  while (!s->tx.empty() && s->tx_base + s->tx.front().size() <= s->tx_acked) {
    s->tx_base += s->tx.front().size();
    s->tx.pop_front();
    // Removing the front chunk shifts the others down by one, so the index must move too to keep
    // naming the same chunk. The offset within that chunk is unaffected.
    if (s->tx_idx > 0) --s->tx_idx;
  }
  s->writable.notify();
  return 0;
}

// Ends the stream for ngtcp2, while a Stream handle may still hold its state. Data already in rx
// stays readable, because read_some looks at it before it checks the closed flag.
int stream_close_cb(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t, void* user_data, void*) {
  auto* c = conn_of(user_data);
  if (auto s = find_stream(*c, id)) {
    s->closed = true;
    s->readable.notify();
    s->writable.notify();
    c->streams.erase(id);
  }
  // Each finished stream of the peer lets it open one more. Without this the peer could open no
  // more streams once it had used up its initial allowance of 256.
  if (!ngtcp2_conn_is_local_stream(conn, id) && (id & 0x2) == 0) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  return 0;
}

// Only records the code. read_some hands out the data that arrived before the reset first, and
// reports the reset after that.
int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user_data, void*) {
  auto* c = conn_of(user_data);
  if (auto s = find_stream(*c, id)) {
    s->rx_reset = code;
    s->readable.notify();
  }
  return 0;
}

// The peer no longer wants our data. Writers wake up and fail on tx_stopped, while the shutdown of
// the sending side is queued for write_packets rather than done while ngtcp2 is still reading a
// packet.
int stream_stop_sending_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* user_data, void*) {
  auto* c = conn_of(user_data);
  if (auto s = find_stream(*c, id)) {
    s->tx_stopped = code;
    s->writable.notify();
    c->deferred_shutdown_write.push_back(id);
  }
  return 0;
}

int extend_max_local_streams_bidi_cb(ngtcp2_conn*, std::uint64_t, void* user_data) {
  conn_of(user_data)->streams_signal.notify();
  return 0;
}

// The counterpart of the blocked case in write_packets, which takes a stream out of send_queue
// when its flow-control limit is reached. When the peer raises the limit, the stream is queued
// again. The in_send_queue flag keeps it from being queued twice.
int extend_max_stream_data_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data, void*) {
  auto* c = conn_of(user_data);
  if (auto s = find_stream(*c, id); s && s->has_unsent() && !s->in_send_queue) {
    s->in_send_queue = true;
    c->send_queue.push_back(s);
  }
  return 0;
}

void on_established(ConnState* c);

// Settles the protocol and checks that the peer proved a key. A refusal does not return an error.
// It sets pending_close, which write_packets turns into an application close with code 0, so the
// peer learns the reason. If several checks fail, the last reason stands.
int handshake_completed_cb(ngtcp2_conn*, void* user_data) {
  auto* c = conn_of(user_data);
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(c->tls, &proto) != 0) {
    c->pending_close = {0, "no protocol agreed"};
    return 0;
  }
  c->alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  bool known = c->is_server ? std::find(c->ep->config.alpns.begin(), c->ep->config.alpns.end(), c->alpn) !=
                                  c->ep->config.alpns.end()
                            : c->alpn == c->wanted_alpn;
  if (!known) c->pending_close = {0, "no protocol agreed"};
  if (!c->remote_id) c->pending_close = {0, "the peer proved no node key"};
  if (c->is_server) on_established(c);
  return 0;
}

// A client counts its connection once the handshake is confirmed (the server may still refuse
// its certificate before that); a server once its handshake completed, which it confirms at once.
void on_established(ConnState* c) {
  // With a close pending, the connection must never count as established, or accept() could hand
  // out a refused peer. The phase check makes a second call do nothing.
  if (c->pending_close || c->phase != ConnState::Phase::handshake) return;
  c->phase = ConnState::Phase::established;
  // Stays true after the phase has moved on, so connect_once can still return the connection if
  // the peer closes it before the waiting coroutine runs.
  c->was_established = true;
  c->state_signal.notify();
  if (c->is_server && c->ep) {
    c->ep->accepted.push_back(c->shared_from_this());
    c->ep->accept_signal.notify();
  }
}

int handshake_confirmed_cb(ngtcp2_conn*, void* user_data) {
  auto* c = conn_of(user_data);
  if (!c->is_server) on_established(c);
  return 0;
}

// The certificate check of both sides: the key in the peer's certificate is its node id.
int verify_peer_cb(gnutls_session_t session) {
  // setup_tls stored the connection's ref as the session pointer, which leads back to the
  // ConnState. Names, dates and issuer of the certificate play no part here, as the key alone is
  // the identity. A non-zero return ends the handshake, and fail_conn prefers verify_error over
  // the library's own text.
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = static_cast<ConnState*>(ref->user_data);
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (!certs || count == 0) {
    c->verify_error = "the peer showed no certificate";
    return -1;
  }
  gnutls_pubkey_t pk;
  if (gnutls_pubkey_init(&pk) < 0) return -1;
  NodeId id;
  bool ok = false;
  if (gnutls_pubkey_import_x509_raw(pk, &certs[0], GNUTLS_X509_FMT_DER, 0) >= 0 &&
      gnutls_pubkey_get_pk_algorithm(pk, nullptr) == GNUTLS_PK_EDDSA_ED25519) {
    gnutls_ecc_curve_t curve;
    gnutls_datum_t x{};
    // GnuTLS allocates x.data in the export, so it is freed whether or not the curve and size turn
    // out right.
    if (gnutls_pubkey_export_ecc_raw2(pk, &curve, &x, nullptr, 0) >= 0) {
      if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
        std::memcpy(id.bytes.data(), x.data, 32);
        ok = true;
      }
      gnutls_free(x.data);
    }
  }
  gnutls_pubkey_deinit(pk);
  if (!ok) {
    c->verify_error = "the peer's certificate holds no Ed25519 key";
    return -1;
  }
  // Set only for connections dialled from here: the peer must prove exactly the key that the
  // caller asked for.
  if (c->expected_id && *c->expected_id != id) {
    c->verify_error = fmt::format("the peer proved the key {} instead of the dialled one", id.short_text());
    return -1;
  }
  // On a relayed path the relay names the peer. That name is only a claim until the certificate's
  // key matches it.
  if (c->relay_peer && *c->relay_peer != id) {
    c->verify_error = "the peer's key differs from the one its relay named";
    return -1;
  }
  // Set only after every check has passed. handshake_completed_cb and fail_conn read its presence
  // as "the peer has proved its key".
  c->remote_id = id;
  return 0;
}

// Wraps the node key in a certificate signed by itself, because TLS wants a certificate while
// peers look only at the key inside. The caller owns the returned credentials. Every failure goes
// through tls_fail, which frees whatever has been made so far.
Result<gnutls_certificate_credentials_t> make_credentials(const NodeKey& key) {
  gnutls_x509_privkey_t pkey = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;
  auto cleanup = [&] {
    if (pkey) gnutls_x509_privkey_deinit(pkey);
    if (crt) gnutls_x509_crt_deinit(crt);
  };
  auto tls_fail = [&](const char* step, int rv) {
    cleanup();
    if (cred) gnutls_certificate_free_credentials(cred);
    return fail(fmt::format("{} ({})", step, gnutls_strerror(rv)));
  };
  int rv = gnutls_x509_privkey_init(&pkey);
  if (rv < 0) return tls_fail("the node key", rv);
  gnutls_datum_t x{const_cast<unsigned char*>(key.id().bytes.data()), 32};
  gnutls_datum_t k{const_cast<unsigned char*>(key.seed().data()), 32};
  if ((rv = gnutls_x509_privkey_import_ecc_raw(pkey, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k)) < 0)
    return tls_fail("the node key", rv);
  if ((rv = gnutls_x509_crt_init(&crt)) < 0) return tls_fail("the certificate", rv);
  std::uint8_t serial[8];
  randombytes_buf(serial, sizeof serial);
  // Certificate serials are signed numbers and must be positive, so the top bit is cleared.
  serial[0] &= 0x7f;
  std::time_t now = std::time(nullptr);
  // The start lies a day in the past, so a peer whose clock runs somewhat behind does not see a
  // certificate from the future. The 11 is the length of the name text and must change with it.
  // Signing comes last because the signature covers all fields set before it, and Ed25519 is used
  // with SHA-512 in GnuTLS.
  if ((rv = gnutls_x509_crt_set_version(crt, 3)) < 0 || (rv = gnutls_x509_crt_set_serial(crt, serial, sizeof serial)) < 0 ||
      (rv = gnutls_x509_crt_set_activation_time(crt, now - 24 * 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(crt, now + 20 * 365 * 24 * 3600LL)) < 0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "tavrin node", 11)) < 0 ||
      (rv = gnutls_x509_crt_set_key(crt, pkey)) < 0 || (rv = gnutls_x509_crt_sign2(crt, crt, pkey, GNUTLS_DIG_SHA512, 0)) < 0)
    return tls_fail("the certificate", rv);
  if ((rv = gnutls_certificate_allocate_credentials(&cred)) < 0) return tls_fail("the credentials", rv);
  if ((rv = gnutls_certificate_set_x509_key(cred, &crt, 1, pkey)) < 0) return tls_fail("the credentials", rv);
  // The check hangs on the credentials, which setup_tls gives to every session, so dialled and
  // accepted connections go through the same verify_peer_cb.
  gnutls_certificate_set_verify_function(cred, verify_peer_cb);
  // The credentials keep their own copies of certificate and key, so the local handles can go.
  cleanup();
  return cred;
}

// Shared by both sides, which differ only in the handshake limit they pass. Windows begin at 2 MiB
// per stream and 8 MiB per connection, and ngtcp2 may grow them up to the 24 and 32 MiB ceilings.
// Configured durations are milliseconds and are scaled to ngtcp2's nanoseconds.
void init_settings(ngtcp2_settings& s, ngtcp2_transport_params& p, const TransportSettings& t,
                   std::chrono::milliseconds handshake_limit) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  // The round-trip guess used until a first measurement. Under QUIC's usual formula, 10 ms plus
  // four times a variance of 5 ms, a lost first packet is sent again after about 30 ms.
  s.initial_rtt = 10 * NGTCP2_MILLISECONDS;
  s.max_window = 32u << 20;
  s.max_stream_window = 24u << 20;
  s.handshake_timeout = static_cast<ngtcp2_duration>(handshake_limit.count()) * NGTCP2_MILLISECONDS;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = 2u << 20;
  p.initial_max_stream_data_bidi_remote = 2u << 20;
  // The peer may open no unidirectional streams at all, in line with stream_open_cb, which would
  // not register one.
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = 8u << 20;
  p.initial_max_streams_bidi = 256;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(t.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  p.active_connection_id_limit = 4;
}

}  // namespace

// ---- Signal, states ------------------------------------------------------------------------------

namespace detail {

// Waiting means sleeping on a timer that normally never expires. Both a cancelled and an expired
// timer count as a wake-up, so the error is ignored. An expiry that was moved is set back to
// "never", or the next wait would return at once. A wake-up does not promise that anything
// changed, so callers test their condition in a loop.
Task<void> Signal::wait() {
  boost::system::error_code ec;
  co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (timer_.expiry() != Clock::time_point::max()) timer_.expires_at(Clock::time_point::max());
}

// ref points back at this object, and both the TLS session and ngtcp2 reach the connection through
// it. A ConnState must therefore stay at one address, which new_conn ensures by creating it in a
// shared pointer.
ConnState::ConnState(EndpointImpl* e, const asio::any_io_executor& x)
    : ep(e), ex(x), incoming_signal(x), state_signal(x), streams_signal(x), timer(x) {
  ref.get_conn = get_conn;
  ref.user_data = this;
}

// The ngtcp2 connection goes first because it holds a handle to the TLS session. Either may be
// null when setting up failed halfway.
ConnState::~ConnState() {
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
}

std::string ConnState::close_text() const {
  if (close) return close->text();
  return "the connection is closed";
}

void ConnState::wake_all() {
  state_signal.notify();
  incoming_signal.notify();
  streams_signal.notify();
  for (auto& [id, s] : streams) {
    s->readable.notify();
    s->writable.notify();
  }
  // A stream can close before anybody accepted it. It is then gone from streams but still waits in
  // incoming, so the first loop alone would miss it.
  for (auto& s : incoming) {
    s->readable.notify();
    s->writable.notify();
  }
}

EndpointImpl::EndpointImpl(asio::any_io_executor x, EndpointConfig cfg)
    : ex(x), config(std::move(cfg)), sock(x), accept_signal(x), relay_signal(x) {
  tx_buf_.resize(kMaxBatch * NGTCP2_MAX_UDP_PAYLOAD_SIZE + 2048);
  rx_buf_.resize(65536);
  // One callback table serves all connections, dialled and accepted. The ngtcp2_crypto functions
  // do the TLS and packet protection work, and the local ones find their ConnState through the
  // user data given when the connection was made.
  auto& cb = callbacks_;
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_connection_id_cb;
  cb.remove_connection_id = remove_connection_id_cb;
  cb.stream_open = stream_open_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_stream_data_offset_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.stream_stop_sending = stream_stop_sending_cb;
  cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi_cb;
  cb.extend_max_stream_data = extend_max_stream_data_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.handshake_confirmed = handshake_confirmed_cb;
}

EndpointImpl::~EndpointImpl() {
  if (cred) gnutls_certificate_free_credentials(cred);
}

// Prepares credentials and socket first and starts the coroutines last, so a failure on the way
// leaves nothing running. The object must already be held by a shared pointer, since
// shared_from_this is used.
Result<void> EndpointImpl::open() {
  auto creds = make_credentials(config.key);
  if (!creds) return fail(fmt::format("binding the endpoint: {}", creds.error().message));
  cred = *creds;

  boost::system::error_code ec;
  sock.open(config.listen.protocol(), ec);
  // Lets an IPv6 socket carry IPv4 as well. IPv4 peers then appear in mapped form, which the
  // address handling elsewhere takes into account.
  if (!ec && config.listen.address().is_v6()) sock.set_option(asio::ip::v6_only(false), ec);
  if (!ec) sock.bind(config.listen, ec);
  if (ec) {
    sock.close(ec);
    return fail(fmt::format("listen address: {}", ec.message()));
  }
  sock.non_blocking(true, ec);
  int fd = sock.native_handle();
  int size = 8 << 20;
  // The FORCE variant can go beyond the system's limit but needs a privilege. Without it the plain
  // option is tried, which the kernel caps. A smaller buffer is accepted, so the second result is
  // not checked.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  int one = 1;
  ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one);
  // Read back after binding, because a listen port of 0 is replaced by one the kernel picked.
  SocketAddr local = sock.local_endpoint(ec);
  if (ec) return fail(fmt::format("binding the endpoint: {}", ec.message()));
  from_endpoint(local, local_sa, local_len);

  std::set<std::string> seen;
  // Entries with the same URL are used once. The list must not change after this: relay_loop keeps
  // references and connect keeps pointers to its elements while they are suspended.
  for (auto& r : config.relays)
    if (seen.insert(r.url).second) relays.push_back(RelayLink{r, std::nullopt, 0});

  auto self = shared_from_this();
  // Each loop holds its own shared pointer to the endpoint, which therefore lives until shutdown()
  // sets closed and the loops end.
  asio::co_spawn(ex, recv_loop(), asio::detached);
  for (std::size_t i = 0; i < relays.size(); ++i) asio::co_spawn(ex, relay_loop(i), asio::detached);
  return {};
}

// ---- sending -------------------------------------------------------------------------------------

bool EndpointImpl::send_raw(const sockaddr* sa, socklen_t salen, const std::uint8_t* data, std::size_t len,
                            std::size_t gso) {
  // The result tells whether the caller may go on. True means sent, or given up after an error or
  // because the endpoint is closed. False means the socket is full. Bytes that hit the full socket
  // are kept in blocked_buf_, but those offered while it is already blocked are not, and QUIC's
  // loss recovery has to send their content again.
  if (closed) return true;
  if (send_blocked_) return false;
  int fd = sock.native_handle();
  for (;;) {
    msghdr msg{};
    iovec iov{const_cast<std::uint8_t*>(data), len};
    msg.msg_name = const_cast<sockaddr*>(sa);
    msg.msg_namelen = salen;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(std::uint16_t))]{};
    bool segmented = gso > 0 && len > gso;
    // The kernel splits the buffer itself: 3000 bytes with a segment size of 1200 leave as
    // datagrams of 1200, 1200 and 600 bytes from a single call.
    if (segmented && gso_ok_) {
      msg.msg_control = ctrl;
      msg.msg_controllen = sizeof ctrl;
      auto* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      std::uint16_t seg = static_cast<std::uint16_t>(gso);
      std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    } else if (segmented) {
      // The same split done by hand, one call per datagram. If a piece blocks, the inner call has
      // saved just that piece and started unblock_loop, so the saved data is then replaced by the
      // whole remaining tail with its segment size.
      for (std::size_t off = 0; off < len; off += gso) {
        if (!send_raw(sa, salen, data + off, std::min(gso, len - off), 0)) {
          // Keep the rest for later: the unsent tail goes out once the socket drains.
          blocked_buf_.assign(data + off, data + len);
          blocked_gso_ = gso;
          return false;
        }
      }
      return true;
    }
    ssize_t n = ::sendmsg(fd, &msg, 0);
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      send_blocked_ = true;
      blocked_buf_.assign(data, data + len);
      blocked_gso_ = segmented ? gso : 0;
      std::memcpy(&blocked_sa_, sa, salen);
      blocked_len_ = salen;
      asio::co_spawn(ex, unblock_loop(), asio::detached);
      return false;
    }
    if (segmented && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
      gso_ok_ = false;  // the device cannot segment: send one datagram a call
      continue;
    }
    // Any other error is treated like a datagram lost on the way: QUIC notices and repeats, so
    // true is returned and the connection goes on.
    spdlog::debug("endpoint: sending a datagram failed ({})", std::strerror(errno));
    return true;
  }
}

// Runs once per blockage, as send_raw starts it only when it sets send_blocked_. It sends the kept
// bytes first and then lets every connection write, because any of them may have held back data in
// the meantime.
Task<void> EndpointImpl::unblock_loop() {
  auto self = shared_from_this();
  boost::system::error_code ec;
  co_await sock.async_wait(asio::ip::udp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
  // Must be cleared before send_raw is called below, which otherwise returns false at once.
  send_blocked_ = false;
  if (ec || closed) co_return;
  // Moved out because send_raw may fill blocked_buf_ again from this very data if the socket
  // blocks once more.
  Bytes pending = std::move(blocked_buf_);
  if (!send_raw(reinterpret_cast<const sockaddr*>(&blocked_sa_), blocked_len_, pending.data(), pending.size(),
                blocked_gso_))
    co_return;
  for (auto& c : conns) dirty_.push_back(c);
  flush_dirty();
}

bool EndpointImpl::send_to(ConnState& c, const std::uint8_t* data, std::size_t len, std::size_t gso) {
  // Rounds up to count the datagrams: 3000 bytes in segments of 1200 give (3000 + 1199) / 1200 =
  // 3. A zero segment size means one datagram.
  c.stats.datagrams_sent += gso ? (len + gso - 1) / gso : 1;
  c.stats.bytes_sent += len;
  if (!c.relay_peer) return send_raw(reinterpret_cast<const sockaddr*>(&c.remote_sa), c.remote_len, data, len, gso);
  // Through the relay: one "send" message per datagram.
  std::size_t step = gso ? gso : len;
  // Each datagram gets its own header naming the receiver, so a batch cannot go out in one
  // segmented call here. For a relayed connection remote_sa is the relay's address, not the
  // peer's. A piece too large for this buffer is skipped, which QUIC sees as loss.
  std::uint8_t buf[relay_wire::kAddressedHeaderSize + NGTCP2_MAX_UDP_PAYLOAD_SIZE + 64];
  for (std::size_t off = 0; off < len; off += step) {
    std::size_t n = std::min(step, len - off);
    if (n > sizeof buf - relay_wire::kAddressedHeaderSize) continue;
    relay_wire::write_addressed_header(buf, relay_wire::Type::send, *c.relay_peer);
    std::memcpy(buf + relay_wire::kAddressedHeaderSize, data + off, n);
    if (!send_raw(reinterpret_cast<const sockaddr*>(&c.remote_sa), c.remote_len, buf,
                  relay_wire::kAddressedHeaderSize + n, 0))
      return false;
  }
  return true;
}

// The one place where a live connection produces packets. It handles a pending close first, then
// deferred shutdowns, then fills batches from the streams in send_queue, and at the end arms the
// timer. The comparison with closing relies on the phases being declared in the order of a
// connection's life.
void EndpointImpl::write_packets(ConnState& c) {
  if (!c.conn || c.phase >= ConnState::Phase::closing || closed) return;
  if (c.pending_close) {
    auto [code, reason] = *c.pending_close;
    c.pending_close.reset();
    close_conn(c, code, reason, true);
    return;
  }
  // Comes before the check for a blocked socket, so these shutdowns reach ngtcp2 even when nothing
  // can be sent now.
  for (auto id : std::exchange(c.deferred_shutdown_write, {})) {
    auto s = find_stream(c, id);
    ngtcp2_conn_shutdown_stream_write(c.conn, id, s && s->tx_stopped ? *s->tx_stopped : 0);
  }
  if (send_blocked_) return;

  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_tstamp ts = now_ts();
  std::size_t max_pkt = ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn);
  std::size_t quantum = ngtcp2_conn_get_send_quantum(c.conn);
  // The send quantum is how much ngtcp2 allows in one burst: 14400 bytes with packets of 1200 give
  // 12. The lower bound of 1 still lets a packet out when the quantum is smaller than a packet.
  std::size_t max_pkts = std::clamp<std::size_t>(quantum / max_pkt, 1, kMaxBatch);
  // A relayed batch costs one system call per datagram, so it is kept shorter.
  if (c.relay_peer) max_pkts = std::min<std::size_t>(max_pkts, 16);

  std::uint8_t* base = tx_buf_.data();
  std::size_t used = 0, count = 0, gso = 0;
  // The segment size is passed only when there are at least two packets. The batch counts as gone
  // whatever the result, so the buffer is reused from its start.
  auto send_batch = [&]() -> bool {
    if (count == 0) return true;
    bool ok = send_to(c, base, used, count > 1 ? gso : 0);
    used = count = gso = 0;
    return ok;
  };

  for (;;) {
    std::shared_ptr<StreamState> s;
    // Takes the first stream that can still send and drops those that cannot. The chosen one stays
    // at the front, so streams are served in the order they were queued, each until its data is
    // used up or blocked.
    while (!c.send_queue.empty()) {
      auto& front = c.send_queue.front();
      if (!front->closed && !front->reset_local && !front->tx_stopped && front->has_unsent()) {
        s = front;
        break;
      }
      front->in_send_queue = false;
      c.send_queue.pop_front();
    }
    ngtcp2_vec vecs[16];
    std::size_t nvec = 0;
    // Lets ngtcp2 put frames of several streams into one packet. It answers NGTCP2_ERR_WRITE_MORE
    // while there is room, and the loop comes back with the same buffer position. A stream id of
    // -1 offers no stream data, which finishes the packet and also carries acknowledgements and
    // repeats.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::int64_t sid = -1;
    if (s) {
      sid = s->id;
      std::size_t idx = s->tx_idx, off = s->tx_idx_off;
      std::uint64_t covered = s->tx_sent;
      // Offers up to 16 chunks by pointer, without copying. The end mark goes along only if they
      // reach tx_end: with 20 chunks queued, the first round covers 16 and must not announce the
      // end yet.
      while (idx < s->tx.size() && nvec < 16 && covered < s->tx_end) {
        auto& chunk = s->tx[idx];
        if (off < chunk.size()) {
          vecs[nvec].base = chunk.data() + off;
          vecs[nvec].len = chunk.size() - off;
          covered += vecs[nvec].len;
          ++nvec;
        }
        ++idx;
        off = 0;
      }
      if (s->fin_wanted && covered == s->tx_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, base + used, max_pkt, &ndatalen, flags, sid,
                                               nvec ? vecs : nullptr, nvec, ts);
    // This has to come before n is examined, because ngtcp2 also takes data when it returns
    // NGTCP2_ERR_WRITE_MORE. Skipping it would offer the same bytes twice.
    if (ndatalen >= 0 && s) {
      // Advance the sent position over what went into the packet.
      std::uint64_t left = static_cast<std::uint64_t>(ndatalen);
      s->tx_sent += left;
      // Example: with chunks of 1000 and 500 bytes and 1200 bytes taken, the first round uses up
      // chunk 0 and moves to chunk 1 at offset 0, and the second sets that offset to 200.
      while (left > 0 && s->tx_idx < s->tx.size()) {
        std::size_t room = s->tx[s->tx_idx].size() - s->tx_idx_off;
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(room, left));
        s->tx_idx_off += take;
        left -= take;
        if (s->tx_idx_off == s->tx[s->tx_idx].size()) {
          ++s->tx_idx;
          s->tx_idx_off = 0;
        }
      }
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->tx_sent == s->tx_end) s->fin_sent = true;
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      // Only this stream is stuck, so it leaves the queue and the loop goes on with the others. A
      // blocked stream returns through extend_max_stream_data_cb. The front of the queue is s
      // here, as it was just chosen from there.
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (s) {
          s->in_send_queue = false;
          c.send_queue.pop_front();
        }
        continue;
      }
      // Packets already built are sent before the connection fails, since ngtcp2 counts them as
      // sent.
      send_batch();
      fail_conn(c, static_cast<int>(n));
      return;
    }
      // Zero means that there is nothing to send or that congestion control allows no more now.
      if (n == 0) break;
    if (count == 0) gso = static_cast<std::size_t>(n);
    used += static_cast<std::size_t>(n);
    ++count;
    // In a segmented send all datagrams but the last have the same size. The first packet sets it,
    // and a shorter one ends the batch: 1200, 1200 and 700 go out together with a segment size of
    // 1200.
    if (static_cast<std::size_t>(n) < gso || count >= max_pkts) {
      bool full = count >= max_pkts;
      if (!send_batch()) break;
      if (full) break;  // the send quantum is spent: pacing resumes at the expiry
    }
  }
  send_batch();
  // Tells ngtcp2 when this burst left so that it can pace the next one. It must precede arm(),
  // which reads the expiry that results.
  ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
  arm(c);
}

// Many writes in one turn of the executor lead to a single flush. The flag is cleared before
// flushing, so work added during the flush posts a new one.
void EndpointImpl::schedule_flush(const std::shared_ptr<ConnState>& c) {
  dirty_.push_back(c);
  if (flush_posted_) return;
  flush_posted_ = true;
  asio::post(ex, [self = shared_from_this()] {
    self->flush_posted_ = false;
    self->flush_dirty();
  });
}

// The list is taken over first, because writing may mark connections again while the loop runs.
// Sorting by pointer is only there so that unique can remove duplicates.
void EndpointImpl::flush_dirty() {
  auto list = std::move(dirty_);
  dirty_.clear();
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  for (auto& c : list) write_packets(*c);
}

// ---- timers and closing ---------------------------------------------------------------------------

// The timer is moved earlier at once but never later: a wake-up before the wanted time just
// sleeps again. Moving a timer costs a system call, and the expiry moves later on most packets.
void EndpointImpl::arm(ConnState& c) {
  if (c.phase == ConnState::Phase::dead) return;
  // Once closing or draining, ngtcp2's own timers no longer matter, only the end of the closing
  // period.
  ngtcp2_tstamp exp = c.phase >= ConnState::Phase::closing ? c.close_until : ngtcp2_conn_get_expiry(c.conn);
  c.wanted = exp;
  // Example: armed for 100 and now wanted at 250, the timer stays, and timer_loop wakes at 100,
  // sees 250 and sleeps again. If 60 is wanted, the timer is moved, which aborts the running wait,
  // and the loop waits anew.
  if (c.timer_running && exp >= c.armed) return;
  c.armed = exp;
  c.timer.expires_at(to_time_point(exp));
  if (!c.timer_running) {
    c.timer_running = true;
    asio::co_spawn(ex, timer_loop(c.shared_from_this()), asio::detached);
  }
}

// One such coroutine runs per connection, marked by timer_running, and it keeps both connection
// and endpoint alive. It ends when finalize has set the phase to dead and cancelled the timer.
Task<void> EndpointImpl::timer_loop(std::shared_ptr<ConnState> c) {
  auto self = shared_from_this();
  for (;;) {
    boost::system::error_code ec;
    co_await c->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (c->phase == ConnState::Phase::dead) break;
    if (ec == asio::error::operation_aborted) continue;
    if (now_ts() < c->wanted) {
      c->armed = c->wanted;
      c->timer.expires_at(to_time_point(c->wanted));
      continue;
    }
    // Marks the timer as not set. Otherwise arm(), called from on_expiry, would compare the new
    // expiry with the time that just passed, find it later, and leave the timer alone.
    c->armed = UINT64_MAX;
    on_expiry(*c);
    if (c->phase == ConnState::Phase::dead) break;
    if (c->armed == UINT64_MAX) {
      c->armed = c->wanted;
      c->timer.expires_at(to_time_point(c->wanted));
    }
  }
  c->timer_running = false;
}

// Three outcomes: a closing connection is finalized when its period is over, a time-out finalizes
// at once without a farewell packet since nobody answers, and any other expiry, such as a probe or
// a paced send, leads to write_packets.
void EndpointImpl::on_expiry(ConnState& c) {
  ngtcp2_tstamp now = now_ts();
  if (c.phase >= ConnState::Phase::closing) {
    if (now >= c.close_until) finalize(c);
    else arm(c);
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(c.conn, now);
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    if (!c.close) {
      c.close = CloseInfo{CloseInfo::Kind::idle, false, 0,
                          rv == NGTCP2_ERR_IDLE_CLOSE ? "nothing arrived within the idle time-out"
                                                      : "the handshake got no answer in time"};
    }
    finalize(c);
    return;
  }
  if (rv != 0) {
    fail_conn(c, rv);
    return;
  }
  write_packets(c);
}

// Builds the close packet once and keeps it, so feed can repeat it to a peer that is still
// sending. The phase changes first, which makes nested calls return.
void EndpointImpl::start_closing(ConnState& c, const ngtcp2_connection_close_error& ccerr) {
  if (c.phase >= ConnState::Phase::closing) return;
  c.phase = ConnState::Phase::closing;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  c.close_pkt.resize(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, c.close_pkt.data(), c.close_pkt.size(),
                                                      &ccerr, now_ts());
  if (n > 0) {
    c.close_pkt.resize(static_cast<std::size_t>(n));
    send_to(c, c.close_pkt.data(), c.close_pkt.size(), 0);
  } else {
    c.close_pkt.clear();
  }
  // Three probe time-outs give a lost close packet the chance to be repeated: with a probe
  // time-out of 50 ms the state is kept for 150 ms.
  c.close_until = now_ts() + 3 * ngtcp2_conn_get_pto(c.conn);
  c.wake_all();
  // Without a close packet there is nothing to repeat, so waiting out the period would serve no
  // purpose.
  if (c.close_pkt.empty()) finalize(c);
  else arm(c);
}

void EndpointImpl::close_conn(ConnState& c, std::uint64_t code, std::string_view reason, bool application) {
  if (c.phase >= ConnState::Phase::closing) return;
  // The first recorded reason wins, here and in the other closing paths, so a later follow-up
  // error cannot hide the real cause.
  if (!c.close)
    c.close = CloseInfo{application ? CloseInfo::Kind::application : CloseInfo::Kind::transport, false, code,
                        std::string(reason)};
  // ccerr only points to the reason text, so this buffer must stay unchanged until start_closing
  // has written the packet.
  c.close_reason_buf.assign(reason);
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  auto* r = reinterpret_cast<const std::uint8_t*>(c.close_reason_buf.data());
  if (application) ngtcp2_connection_close_error_set_application_error(&ccerr, code, r, c.close_reason_buf.size());
  else ngtcp2_connection_close_error_set_transport_error(&ccerr, code, r, c.close_reason_buf.size());
  if (!c.conn) {
    finalize(c);
    return;
  }
  start_closing(c, ccerr);
}

// Ends a connection after an ngtcp2 error. A TLS failure is reported to the peer by its alert,
// other errors by the matching transport code, while the local side gets the more telling
// verify_error if there is one.
void EndpointImpl::fail_conn(ConnState& c, int liberr) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (liberr == NGTCP2_ERR_CRYPTO)
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(c.conn), nullptr, 0);
  else
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  if (!c.close) {
    std::string why = !c.verify_error.empty() ? c.verify_error : fmt::format("QUIC: {}", ngtcp2_strerror(liberr));
    c.close = CloseInfo{CloseInfo::Kind::transport, false, ccerr.error_code, why};
  }
  // ngtcp2 may ask to drop the connection silently. A server does the same for a handshake that
  // breaks before the peer proved a key, except for TLS failures, whose alert tells the client
  // what went wrong.
  if (liberr == NGTCP2_ERR_DROP_CONN || (c.phase == ConnState::Phase::handshake && c.is_server && !c.remote_id &&
                                            liberr != NGTCP2_ERR_CRYPTO)) {
    finalize(c);
    return;
  }
  start_closing(c, ccerr);
}

// The last step of every connection, harmless to repeat. It removes the connection from all tables
// of the endpoint and wakes every waiter. The ngtcp2 object itself lives until the last handle
// drops the ConnState.
void EndpointImpl::finalize(ConnState& c) {
  if (c.phase == ConnState::Phase::dead) return;
  c.phase = ConnState::Phase::dead;
  if (!c.close) c.close = CloseInfo{CloseInfo::Kind::endpoint, false, 0, "the endpoint was closed"};
  for (auto& key : c.cids) by_cid.erase(key);
  c.cids.clear();
  c.timer.cancel();
  for (auto& [id, s] : c.streams) s->closed = true;
  c.wake_all();
  // The erasures below could otherwise release the last reference while c is still in use.
  auto keep = c.shared_from_this();
  conns.erase(keep);
  std::erase(accepted, keep);
}

// ---- receiving -----------------------------------------------------------------------------------

Task<void> EndpointImpl::recv_loop() {
  // Waits until the socket is readable, then reads without blocking until it is empty. Closing the
  // socket in shutdown() ends the wait with an error and so the loop.
  auto self = shared_from_this();
  int fd = sock.native_handle();
  while (!closed) {
    boost::system::error_code ec;
    co_await sock.async_wait(asio::ip::udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || closed) break;
    // The limit makes the loop return to the wait now and then, so that timers and other
    // coroutines get their turn under a steady stream of datagrams.
    for (int burst = 0; burst < 256 && !closed; ++burst) {
      sockaddr_storage from{};
      iovec iov{rx_buf_.data(), rx_buf_.size()};
      alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))]{};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = ctrl;
      msg.msg_controllen = sizeof ctrl;
      ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Without a control message the read holds one datagram. With one, the kernel has joined
      // several of equal size: 3000 bytes with a segment size of 1200 are taken apart as 1200,
      // 1200 and 600. An empty datagram gives no round of the loop.
      std::size_t seg = static_cast<std::size_t>(n);
      for (auto* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
          int g = 0;
          std::memcpy(&g, CMSG_DATA(cm), sizeof g);
          if (g > 0) seg = static_cast<std::size_t>(g);
        }
      }
      for (std::size_t off = 0; off < static_cast<std::size_t>(n); off += seg) {
        std::size_t len = std::min(seg, static_cast<std::size_t>(n) - off);
        // The source address alone decides: whatever comes from a relay's address is read as a
        // relay message, never as plain QUIC.
        if (auto* link = relay_by_addr(from, msg.msg_namelen)) on_relay_message(*link, rx_buf_.data() + off, len);
        else on_datagram(rx_buf_.data() + off, len, from, msg.msg_namelen, std::nullopt);
      }
    }
    // One flush after the whole burst, so a single round of packets can acknowledge many
    // datagrams.
    flush_dirty();
  }
}

EndpointImpl::RelayLink* EndpointImpl::relay_by_addr(const sockaddr_storage& sa, socklen_t len) {
  for (auto& r : relays) {
    if (!r.addr) continue;
    sockaddr_storage rs;
    socklen_t rl;
    from_endpoint(*r.addr, rs, rl);
    if (same_addr(rs, rl, sa, len)) return &r;
  }
  return nullptr;
}

void EndpointImpl::on_relay_message(RelayLink& link, const std::uint8_t* data, std::size_t len) {
  std::span<const std::uint8_t> m(data, len);
  auto type = relay_wire::message_type(m);
  if (!type) return;
  switch (*type) {
    case relay_wire::Type::registered:
      // The time of the last answer is what relay_loop and wait_relay use to judge whether the
      // relay is alive.
      if (relay_wire::read_registered(m)) {
        link.last_answer_ms = now_unix_ms();
        relay_signal.notify();
      }
      break;
    case relay_wire::Type::deliver:
      // The inner datagram takes the normal path, with the relay's address as source and the
      // sender's id beside it. Replies then go back through the same relay.
      if (auto a = relay_wire::read_addressed(m)) {
        sockaddr_storage rs;
        socklen_t rl;
        from_endpoint(*link.addr, rs, rl);
        on_datagram(a->payload.data(), a->payload.size(), rs, rl, a->id);
      }
      break;
    case relay_wire::Type::refused:
      spdlog::warn("relay {} refused this node: {}", link.relay.url,
                   std::string(reinterpret_cast<const char*>(data) + relay_wire::kHeaderSize, len - relay_wire::kHeaderSize));
      break;
    default:
      break;
  }
}

void EndpointImpl::on_datagram(const std::uint8_t* data, std::size_t len, const sockaddr_storage& from,
                               socklen_t fromlen, std::optional<NodeId> relay_src) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen) != 0) return;
  auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
  if (it == by_cid.end()) {
    // The top bit marks a long header, and only such a packet can begin a connection. A
    // short-header packet with an unknown id belongs to nothing here and is ignored.
    if ((data[0] & 0x80) != 0) accept_initial(data, len, from, fromlen, relay_src);
    return;
  }
  auto c = it->second;
  if (c->relay_peer != relay_src) return;  // a datagram on another path than the connection's
  // A connection stays on the address it began with. For a relayed one the matching peer id above
  // has already settled the path.
  if (!c->relay_peer && !same_addr(c->remote_sa, c->remote_len, from, fromlen)) return;
  feed(*c, data, len);
}

void EndpointImpl::accept_initial(const std::uint8_t* data, std::size_t len, const sockaddr_storage& from,
                                  socklen_t fromlen, std::optional<NodeId> relay_src) {
  // Without protocols to offer, the endpoint takes no incoming connections at all.
  if (closed || config.alpns.empty() || conns.size() >= kMaxConnections) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  auto c = new_conn();
  c->is_server = true;
  c->settings = config.incoming;
  c->relay_peer = relay_src;
  std::memcpy(&c->remote_sa, &from, fromlen);
  c->remote_len = fromlen;

  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  randombytes_buf(scid.data, kCidLen);
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_sa), local_len},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&c->remote_sa), c->remote_len},
                   nullptr};
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  init_settings(settings, params, c->settings, c->settings.idle_timeout);
  // The id the client invented for its first packet. The server must repeat it in its transport
  // parameters, where the client checks it.
  params.original_dcid = hd.dcid;
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &callbacks_, &settings, &params, nullptr,
                             c.get()) != 0) {
    c->conn = nullptr;
    return;
  }
  if (!setup_tls(*c)) return;
  ngtcp2_conn_set_keep_alive_timeout(c->conn, static_cast<ngtcp2_duration>(c->settings.keep_alive.count()) *
                                                  NGTCP2_MILLISECONDS);
  // The connection enters the tables only once its set-up has succeeded, so the early returns
  // above simply let it go.
  conns.insert(c);
  register_cid(*c, scid.data, scid.datalen);
  // Until the client has learnt our id it keeps using the one it invented. Without this entry its
  // repeated first packet would begin a second connection.
  register_cid(*c, hd.dcid.data, hd.dcid.datalen);
  feed(*c, data, len);
}

void EndpointImpl::feed(ConnState& c, const std::uint8_t* data, std::size_t len) {
  // A peer that still sends has probably missed the close, so it gets the same packet again. In
  // the draining and dead phases nothing is answered.
  if (c.phase == ConnState::Phase::closing) {
    if (!c.close_pkt.empty()) send_to(c, c.close_pkt.data(), c.close_pkt.size(), 0);
    return;
  }
  if (c.phase != ConnState::Phase::handshake && c.phase != ConnState::Phase::established) return;
  c.stats.datagrams_received += 1;
  c.stats.bytes_received += len;
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_sa), local_len},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&c.remote_sa), c.remote_len},
                   nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(c.conn, &path, &pi, data, len, now_ts());
  // The peer has closed. Its reason is recorded unless one is already known, and the state lingers
  // for three probe time-outs without sending, so that late packets still find their connection.
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(c.conn, &ccerr);
    if (!c.close) {
      CloseInfo info;
      info.by_peer = true;
      info.kind = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? CloseInfo::Kind::application
                                                                                   : CloseInfo::Kind::transport;
      info.code = ccerr.error_code;
      if (ccerr.reason) info.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
      c.close = std::move(info);
    }
    c.phase = ConnState::Phase::draining;
    c.close_until = now_ts() + 3 * ngtcp2_conn_get_pto(c.conn);
    c.wake_all();
    arm(c);
    return;
  }
  if (rv != 0) {
    fail_conn(c, rv);
    return;
  }
  // Only marks the connection, so several datagrams in one burst share a flush in recv_loop.
  dirty_.push_back(c.shared_from_this());
}

std::shared_ptr<ConnState> EndpointImpl::new_conn() { return std::make_shared<ConnState>(this, ex); }

// Needs c.conn to exist already, because the session is attached to it at the end. On failure the
// session stays in c.tls and is freed by the ConnState destructor.
Result<void> EndpointImpl::setup_tls(ConnState& c) {
  // QUIC does not use TLS's EndOfEarlyData message, so GnuTLS is told to leave it out.
  int flags = (c.is_server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
  if (gnutls_init(&c.tls, flags) < 0) {
    c.tls = nullptr;
    return fail("TLS session");
  }
  int rv = c.is_server ? ngtcp2_crypto_gnutls_configure_server_session(c.tls)
                       : ngtcp2_crypto_gnutls_configure_client_session(c.tls);
  if (rv != 0) return fail("TLS session");
  if (gnutls_priority_set_direct(c.tls, kPriority, nullptr) < 0) return fail("TLS priorities");
  if (gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, cred) < 0) return fail("TLS credentials");
  // Both verify_peer_cb and the ngtcp2 helper functions expect to find this ref behind the session
  // pointer.
  gnutls_session_set_ptr(c.tls, &c.ref);
  std::vector<gnutls_datum_t> protos;
  if (c.is_server) {
    // Clients must show a certificate too, as this is how the server learns their node id.
    gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_REQUIRE);
    for (auto& a : config.alpns)
      protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
  } else {
    protos.push_back({reinterpret_cast<unsigned char*>(c.wanted_alpn.data()), static_cast<unsigned>(c.wanted_alpn.size())});
  }
  if (gnutls_alpn_set_protocols(c.tls, protos.data(), static_cast<unsigned>(protos.size()), GNUTLS_ALPN_MANDATORY) < 0)
    return fail("TLS protocols");
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  return {};
}

void EndpointImpl::register_cid(ConnState& c, const std::uint8_t* data, std::size_t len) {
  auto key = cid_key(data, len);
  by_cid[key] = c.shared_from_this();
  c.cids.push_back(key);
}

// ---- connecting ----------------------------------------------------------------------------------

Task<Result<Connection>> EndpointImpl::connect_once(NodeId id, std::string alpn, TransportSettings settings,
                                                    SocketAddr target, std::optional<NodeId> relay_peer,
                                                    std::chrono::milliseconds handshake_limit) {
  // One handshake to one address. It sends the first packet, then sleeps until the callbacks or
  // the timer move the phase on.
  auto self = shared_from_this();
  auto c = new_conn();
  c->expected_id = id;
  c->wanted_alpn = std::move(alpn);
  c->relay_peer = relay_peer;
  c->settings = settings;
  from_endpoint(target, c->remote_sa, c->remote_len);
  if (target.protocol() != config.listen.protocol() && config.listen.address().is_v4())
    co_return fail("an IPv6 address cannot be reached from an IPv4 socket");
  // An IPv6 socket reaches IPv4 targets only in mapped form, and replies carry that form too, so
  // same_addr needs it stored this way.
  if (config.listen.address().is_v6() && target.address().is_v4()) {
    auto mapped = asio::ip::make_address_v6(asio::ip::v4_mapped, target.address().to_v4());
    from_endpoint(SocketAddr(mapped, target.port()), c->remote_sa, c->remote_len);
  }

  ngtcp2_cid scid, dcid;
  scid.datalen = kCidLen;
  dcid.datalen = kCidLen;
  // A client must invent the server's first id at random. The server answers with its own, which
  // ngtcp2 uses from then on, so only scid is registered below.
  randombytes_buf(scid.data, kCidLen);
  randombytes_buf(dcid.data, kCidLen);
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_sa), local_len},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&c->remote_sa), c->remote_len},
                   nullptr};
  ngtcp2_settings st;
  ngtcp2_transport_params params;
  init_settings(st, params, settings, handshake_limit);
  if (ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks_, &st, &params, nullptr,
                             c.get()) != 0) {
    c->conn = nullptr;
    co_return fail("QUIC: cannot make a connection");
  }
  if (auto tls = setup_tls(*c); !tls) co_return std::unexpected(tls.error());
  ngtcp2_conn_set_keep_alive_timeout(c->conn, static_cast<ngtcp2_duration>(settings.keep_alive.count()) *
                                                  NGTCP2_MILLISECONDS);
  conns.insert(c);
  register_cid(*c, scid.data, scid.datalen);
  write_packets(*c);
  while (c->phase == ConnState::Phase::handshake) co_await c->state_signal.wait();
  // A peer may close at once after the handshake (a refusal): the caller then sees its code.
  if (c->phase == ConnState::Phase::established || c->was_established) co_return Connection(c);
  if (!c->verify_error.empty()) co_return fail(c->verify_error);
  co_return fail(c->close_text());
}

Task<Result<Connection>> EndpointImpl::connect(NodeAddr addr, std::string alpn, TransportSettings settings) {
  auto self = shared_from_this();
  if (closed) co_return fail("the endpoint is closed");
  // Sources are asked in turn, each only if the ones before gave nothing: the caller's addresses,
  // the address book, local discovery, and finally every relay of this endpoint in the hope that
  // the peer is registered there.
  if (addr.direct.empty() && addr.relay_urls.empty()) {
    if (config.address_book)
      if (auto known = config.address_book->find(addr.id)) {
        addr.direct = known->direct;
        addr.relay_urls = known->relay_urls;
      }
    if (addr.direct.empty() && addr.relay_urls.empty() && config.discovery)
      if (auto heard = config.discovery->find(addr.id)) addr.direct = heard->direct;
    if (addr.direct.empty() && addr.relay_urls.empty())
      for (auto& r : relays) addr.relay_urls.push_back(r.relay.url);
  }
  struct Attempt {
    SocketAddr target;
    std::optional<NodeId> relay_peer;
    RelayLink* relay = nullptr;
  };
  // Direct addresses come before relays. A relay URL counts only if this endpoint has that relay
  // configured, because only those have a resolved address and a registration.
  std::vector<Attempt> attempts;
  for (auto& d : addr.direct) attempts.push_back({d, std::nullopt, nullptr});
  for (auto& url : addr.relay_urls)
    for (auto& r : relays)
      if (r.relay.url == url) attempts.push_back({SocketAddr{}, addr.id, &r});
  if (attempts.empty()) co_return fail(fmt::format("no address of {} is known", addr.id.short_text()));

  Error last;
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    auto& a = attempts[i];
    bool more = i + 1 < attempts.size();
    // All but the last attempt are cut to 1.5 s so that a dead address does not hold up the rest.
    // With three addresses and an idle time-out of 30 s the limits are 1.5, 1.5 and 30 s.
    auto limit = more ? std::min(settings.idle_timeout, std::chrono::milliseconds(1500)) : settings.idle_timeout;
    if (a.relay) {
      // A relay may not be resolved or registered yet just after the start, so it gets up to 2 s.
      // After that a known address is enough to try.
      if (!a.relay->addr || a.relay->last_answer_ms == 0) co_await wait_relay(std::chrono::milliseconds(2000));
      if (!a.relay->addr) {
        last = Error(fmt::format("the relay {} cannot be reached", a.relay->relay.url));
        continue;
      }
      a.target = *a.relay->addr;
    }
    auto r = co_await connect_once(addr.id, alpn, settings, a.target, a.relay_peer, limit);
    if (r) co_return r;
    // Only the error of the last attempt reaches the caller.
    last = r.error();
    if (closed) break;
  }
  co_return std::unexpected(last);
}

Task<Result<Connection>> EndpointImpl::accept() {
  auto self = shared_from_this();
  for (;;) {
    while (!accepted.empty()) {
      auto c = accepted.front();
      accepted.pop_front();
      // A connection can close while it waits to be accepted, and such ones are passed over.
      if (c->phase == ConnState::Phase::established) co_return Connection(c);
    }
    if (closed) co_return fail("the endpoint is closed");
    co_await accept_signal.wait();
  }
}

// ---- relays --------------------------------------------------------------------------------------

Task<void> EndpointImpl::relay_loop(std::size_t index) {
  // Keeps this node registered at one relay. The name is resolved until that succeeds once, and
  // after that a register message goes out in every round. The loop ends at its first wake-up
  // after closed is set.
  auto self = shared_from_this();
  asio::steady_timer timer(ex);
  asio::ip::udp::resolver resolver(ex);
  while (!closed) {
    auto& link = relays[index];
    if (!link.addr) {
      boost::system::error_code ec;
      auto results = co_await resolver.async_resolve(link.relay.host(), std::to_string(link.relay.port()),
                                                     asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) {
        for (auto& entry : results) {
          auto ep = entry.endpoint();
          // Takes the first address the socket can reach. An IPv6 socket can use both families,
          // with IPv4 in mapped form.
          if (ep.protocol() == config.listen.protocol() || config.listen.address().is_v6()) {
            if (config.listen.address().is_v6() && ep.address().is_v4())
              ep = SocketAddr(asio::ip::make_address_v6(asio::ip::v4_mapped, ep.address().to_v4()), ep.port());
            link.addr = ep;
            break;
          }
        }
      }
    }
    if (link.addr && !closed) {
      auto msg = relay_wire::make_register(config.key, now_unix_ms(), link.relay.token.value_or(""));
      sockaddr_storage sa;
      socklen_t len;
      from_endpoint(*link.addr, sa, len);
      send_raw(reinterpret_cast<const sockaddr*>(&sa), len, msg.data(), msg.size(), 0);
    }
    // While answers are fresh a message every 5 s keeps the registration up. Without an answer for
    // 15 s, or with none so far, where last_answer_ms is still 0, it is repeated every 500 ms.
    bool answered = now_unix_ms() - link.last_answer_ms < 15'000;
    timer.expires_after(answered ? std::chrono::seconds(5) : std::chrono::milliseconds(500));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// True as soon as any relay has answered within the last 15 s, and also when none is configured,
// since there is nothing to wait for. It looks every 50 ms, and at least once even with a limit of
// zero.
Task<bool> EndpointImpl::wait_relay(std::chrono::milliseconds limit) {
  auto self = shared_from_this();
  if (relays.empty()) co_return true;
  auto deadline = Clock::now() + limit;
  asio::steady_timer timer(ex);
  for (;;) {
    for (auto& r : relays)
      if (r.last_answer_ms != 0 && now_unix_ms() - r.last_answer_ms < 15'000) co_return true;
    if (Clock::now() >= deadline || closed) co_return false;
    timer.expires_at(std::min(deadline, Clock::now() + std::chrono::milliseconds(50)));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

void EndpointImpl::shutdown() {
  if (closed) return;
  // A copy, because finalize erases from conns during the loop.
  auto list = std::vector<std::shared_ptr<ConnState>>(conns.begin(), conns.end());
  for (auto& c : list) {
    if (c->phase < ConnState::Phase::closing) close_conn(*c, 0, "the endpoint is closing", true);
    finalize(*c);
  }
  // Set only after the loop, because send_raw discards everything once closed is true and the
  // close packets would never leave.
  closed = true;
  boost::system::error_code ec;
  sock.close(ec);
  accept_signal.notify();
  relay_signal.notify();
}

}  // namespace detail

// ---- public handles --------------------------------------------------------------------------------

std::string CloseInfo::text() const {
  switch (kind) {
    case Kind::idle:
      return fmt::format("the connection timed out ({})", reason);
    case Kind::endpoint:
      return "the endpoint was closed";
    case Kind::application:
    case Kind::transport:
      break;
  }
  // A close by the peer with code 7 and reason "busy" reads "closed by the peer (code 7: busy)".
  std::string who = by_peer ? "closed by the peer" : "closed here";
  if (reason.empty()) return fmt::format("{} (code {})", who, code);
  return fmt::format("{} (code {}: {})", who, code, reason);
}

Result<SocketAddr> parse_socket_addr(std::string_view text) {
  auto parsed = tavrin::parse_socket_address(text);
  if (!parsed) return std::unexpected(parsed.error());
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(parsed->address, ec);
  if (ec) return fail(std::string(kBadSocketAddress));
  return SocketAddr(ip, parsed->port);
}

std::string socket_addr_text(const SocketAddr& addr) {
  if (addr.address().is_v6()) return fmt::format("[{}]:{}", addr.address().to_string(), addr.port());
  return fmt::format("{}:{}", addr.address().to_string(), addr.port());
}

// Replaces the whole entry for that id, without merging addresses. The mutex guards each access,
// and find returns a copy, so its result stays valid after the lock is released.
void AddressBook::set(NodeAddr addr) {
  std::lock_guard lock(mutex_);
  entries_[addr.id] = std::move(addr);
}
void AddressBook::remove(const NodeId& id) {
  std::lock_guard lock(mutex_);
  entries_.erase(id);
}
std::optional<NodeAddr> AddressBook::find(const NodeId& id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

Stream::Stream(std::shared_ptr<ConnState> c, std::shared_ptr<StreamState> s) : conn_(std::move(c)), stream_(std::move(s)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    // The old stream moves into a temporary, whose destructor ends it properly. A plain overwrite
    // would leave it open at the peer.
    Stream dropped(std::move(*this));
    conn_ = std::move(other.conn_);
    stream_ = std::move(other.stream_);
  }
  return *this;
}

// Dropping a stream without finish() resets both directions with code 0. After finish() the queued
// data is still delivered, as the connection's map keeps the state, and only an unfinished reading
// side is stopped. A moved-from handle holds no stream and does nothing.
Stream::~Stream() {
  if (!stream_ || !conn_) return;
  auto& c = *conn_;
  auto& s = *stream_;
  if (s.closed || !c.conn || c.closed() || !c.ep) return;
  bool read_done = s.rx_fin || s.rx_reset;
  if (!s.fin_wanted && !s.reset_local) {
    ngtcp2_conn_shutdown_stream(c.conn, s.id, 0);
    s.reset_local = true;
  } else if (!read_done) {
    ngtcp2_conn_shutdown_stream_read(c.conn, s.id, 0);
  }
  // From now on recv_stream_data_cb discards what arrives and returns its credit at once.
  s.rx_discard = true;
  s.rx.clear();
  s.rx_bytes = 0;
  c.ep->schedule_flush(conn_);
}

std::int64_t Stream::id() const { return stream_ ? stream_->id : -1; }

// Returns what is buffered, or waits for at least one byte. For a non-empty buffer, 0 means the
// end of the stream. The order of the checks matters: buffered data comes first, so it is not lost
// when the stream ends, is reset or the connection closes.
Task<Result<std::size_t>> Stream::read_some(std::span<std::uint8_t> buffer) {
  auto c = conn_;
  auto s = stream_;
  if (!s) co_return fail("the stream is gone");
  if (buffer.empty()) co_return std::size_t{0};
  for (;;) {
    if (s->rx_bytes > 0) {
      std::size_t got = 0;
      while (got < buffer.size() && !s->rx.empty()) {
        auto& front = s->rx.front();
        std::size_t n = std::min(buffer.size() - got, front.size() - s->rx_front_off);
        std::memcpy(buffer.data() + got, front.data() + s->rx_front_off, n);
        got += n;
        // A chunk may be used up over several calls: of 1000 bytes, a buffer of 600 takes the
        // first part, and the next call goes on at offset 600.
        s->rx_front_off += n;
        if (s->rx_front_off == front.size()) {
          s->rx.pop_front();
          s->rx_front_off = 0;
        }
      }
      s->rx_bytes -= got;
      if (c->conn && !c->closed()) {
        // Now that the bytes are consumed, stream and connection windows may grow by the same
        // amount. The flush is needed to tell the peer.
        ngtcp2_conn_extend_max_stream_offset(c->conn, s->id, got);
        ngtcp2_conn_extend_max_offset(c->conn, got);
        if (c->ep) c->ep->schedule_flush(c);
      }
      co_return got;
    }
    if (s->rx_fin) co_return std::size_t{0};
    if (s->rx_reset) co_return fail(fmt::format("the peer reset the stream (code {})", *s->rx_reset));
    if (c->closed()) co_return fail(c->close_text());
    if (s->closed || s->reset_local) co_return fail("the stream was reset");
    co_await s->readable.wait();
  }
}

// On failure the bytes already read remain in the buffer, but their number is not reported.
Task<Result<void>> Stream::read_exact(std::span<std::uint8_t> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    auto n = co_await read_some(buffer.subspan(got));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return fail("the stream ended early");
    got += *n;
  }
  co_return Result<void>{};
}

// Returns when all data is queued, not when it has arrived. At the limit it sleeps until
// acknowledgements free room: with 1000 bytes left and 5000 to write, it queues 1000, waits and
// continues. If it fails midway, the part queued before may still be sent.
Task<Result<void>> Stream::write(std::span<const std::uint8_t> data) {
  auto c = conn_;
  auto s = stream_;
  if (!s) co_return fail("the stream is gone");
  while (!data.empty()) {
    if (c->closed()) co_return fail(c->close_text());
    if (s->tx_stopped) co_return fail(fmt::format("the peer stopped reading the stream (code {})", *s->tx_stopped));
    if (s->reset_local || s->closed) co_return fail("the stream was reset");
    if (s->fin_wanted) co_return fail("the stream was finished");
    std::uint64_t pending = s->tx_end - s->tx_acked;
    if (pending >= kMaxUnacked) {
      co_await s->writable.wait();
      continue;
    }
    std::size_t n = std::min<std::size_t>(data.size(), kMaxUnacked - pending);
    // Append to the last chunk while it has room (it never reallocates), else start a new one.
    if (!s->tx.empty() && s->tx.back().capacity() - s->tx.back().size() >= n) {
      auto& back = s->tx.back();
      // When everything was sent, the position stands behind the last chunk and would miss the new
      // bytes. With one chunk of 100 bytes fully sent, tx_idx is 1, and it goes back to 0 with
      // offset 100, where the appended data begins.
      if (s->tx_idx == s->tx.size()) {
        s->tx_idx = s->tx.size() - 1;
        s->tx_idx_off = back.size();
      }
      back.insert(back.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    } else {
      Bytes chunk;
      // Reserving at least 64 KiB lets many small writes share a chunk instead of each taking one.
      chunk.reserve(std::max(n, kChunk));
      chunk.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      s->tx.push_back(std::move(chunk));
    }
    s->tx_end += n;
    data = data.subspan(n);
    if (!s->in_send_queue) {
      s->in_send_queue = true;
      c->send_queue.push_back(s);
    }
    if (c->ep) c->ep->schedule_flush(c);
  }
  co_return Result<void>{};
}

// Ends only the sending direction, so reading goes on. The stream is queued even if all data is
// out, because the end mark needs a packet of its own. Calling it twice succeeds.
Task<Result<void>> Stream::finish() {
  auto c = conn_;
  auto s = stream_;
  if (!s) co_return fail("the stream is gone");
  if (c->closed()) co_return fail(c->close_text());
  if (s->reset_local || s->closed) co_return fail("the stream was reset");
  if (s->fin_wanted) co_return Result<void>{};
  s->fin_wanted = true;
  if (!s->in_send_queue) {
    s->in_send_queue = true;
    c->send_queue.push_back(s);
  }
  if (c->ep) c->ep->schedule_flush(c);
  co_return Result<void>{};
}

// Gives up both directions at once. Coroutines waiting in read_some or write wake up and fail on
// reset_local.
void Stream::reset(std::uint64_t code) {
  if (!stream_ || !conn_) return;
  auto& c = *conn_;
  auto& s = *stream_;
  if (s.reset_local || s.closed || !c.conn || c.closed()) return;
  ngtcp2_conn_shutdown_stream(c.conn, s.id, code);
  s.reset_local = true;
  s.readable.notify();
  s.writable.notify();
  if (c.ep) c.ep->schedule_flush(conn_);
}

// Valid for any connection handed out, because on_established does not run to the end without a
// proved key.
const NodeId& Connection::remote_id() const { return *state_->remote_id; }
const std::string& Connection::alpn() const { return state_->alpn; }
bool Connection::via_relay() const { return state_->relay_peer.has_value(); }
// For a relayed connection this is the relay's address.
SocketAddr Connection::remote_addr() const { return to_endpoint(state_->remote_sa, state_->remote_len); }

// The peer learns of the stream only when the first data is sent. If its stream limit is reached,
// this waits until extend_max_local_streams_bidi_cb signals a higher one.
Task<Result<Stream>> Connection::open_stream() {
  auto c = state_;
  for (;;) {
    if (c->closed() || !c->conn) co_return fail(c->close_text());
    std::int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(c->conn, &id, nullptr);
    if (rv == 0) {
      auto s = std::make_shared<StreamState>(c->ex, id);
      c->streams[id] = s;
      co_return Stream(c, s);
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return fail(fmt::format("QUIC: {}", ngtcp2_strerror(rv)));
    co_await c->streams_signal.wait();
  }
}

Task<Result<Stream>> Connection::accept_stream() {
  auto c = state_;
  for (;;) {
    // Looked at before the closed check, so streams that arrived before a close are still handed
    // out.
    if (!c->incoming.empty()) {
      auto s = c->incoming.front();
      c->incoming.pop_front();
      co_return Stream(c, s);
    }
    if (c->closed()) co_return fail(c->close_text());
    co_await c->incoming_signal.wait();
  }
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  if (!state_ || state_->closed() || !state_->ep) return;
  state_->ep->close_conn(*state_, code, reason, true);
}

bool Connection::is_closed() const { return state_->closed(); }
std::optional<CloseInfo> Connection::close_info() const { return state_->close; }

Task<void> Connection::wait_closed() const {
  auto c = state_;
  while (!c->closed()) co_await c->state_signal.wait();
}

ConnectionStats Connection::stats() const {
  ConnectionStats st = state_->stats;
  if (state_->conn && state_->phase != ConnState::Phase::dead) {
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(state_->conn, &cs);
    // Before the first measurement the smoothed value is only the initial guess, so it is not
    // reported.
    if (cs.first_rtt_sample_ts != UINT64_MAX) st.rtt = std::chrono::nanoseconds(cs.smoothed_rtt);
  }
  return st;
}

Result<std::shared_ptr<Endpoint>> Endpoint::bind(asio::any_io_executor executor, EndpointConfig config) {
  auto impl = std::make_shared<EndpointImpl>(executor, std::move(config));
  if (auto r = impl->open(); !r) return std::unexpected(r.error());
  auto endpoint = std::shared_ptr<Endpoint>(new Endpoint(std::move(impl)));
  // Discovery can be told the addresses only now, as the port is known after binding.
  if (endpoint->impl_->config.discovery) endpoint->impl_->config.discovery->set_direct_addresses(endpoint->direct_addresses());
  return endpoint;
}

// The coroutines hold the implementation alive, so it would keep running without this explicit
// shutdown.
Endpoint::~Endpoint() { impl_->shutdown(); }

const NodeId& Endpoint::id() const { return impl_->config.key.id(); }
SocketAddr Endpoint::local_addr() const { return to_endpoint(impl_->local_sa, impl_->local_len); }
asio::any_io_executor Endpoint::executor() const { return impl_->ex; }
bool Endpoint::has_relays() const { return !impl_->relays.empty(); }
bool Endpoint::is_closed() const { return impl_->closed; }
void Endpoint::close() { impl_->shutdown(); }
// New handshakes use the new list, and one in progress is also checked against it when it
// completes. An empty list stops incoming connections.
void Endpoint::set_alpns(std::vector<std::string> alpns) { impl_->config.alpns = std::move(alpns); }

// A socket bound to one address reports just that. One bound to the wildcard lists the addresses
// of all interfaces that are up, with the bound port, and IPv6 ones only for an IPv6 socket. If
// they cannot be listed, the wildcard itself is returned.
std::vector<SocketAddr> Endpoint::direct_addresses() const {
  auto local = local_addr();
  if (!local.address().is_unspecified()) return {local};
  std::vector<SocketAddr> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {local};
  for (auto* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.emplace_back(asio::ip::address_v4(b), local.port());
    } else if (i->ifa_addr->sa_family == AF_INET6 && local.address().is_v6()) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      // A link-local address means nothing without its interface, which other nodes cannot know.
      if (IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr)) continue;
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      out.emplace_back(asio::ip::address_v6(b), local.port());
    }
  }
  ::freeifaddrs(list);
  return out;
}

// Here and in the two methods below, the local copy keeps the implementation alive while the
// coroutine is suspended, even if the Endpoint handle is destroyed.
Task<Result<Connection>> Endpoint::connect(NodeAddr addr, std::string alpn, TransportSettings settings) {
  auto impl = impl_;
  co_return co_await impl->connect(std::move(addr), std::move(alpn), settings);
}

Task<Result<Connection>> Endpoint::accept() {
  auto impl = impl_;
  co_return co_await impl->accept();
}

Task<bool> Endpoint::wait_relay(std::chrono::milliseconds limit) {
  auto impl = impl_;
  co_return co_await impl->wait_relay(limit);
}

Task<Result<std::shared_ptr<Endpoint>>> bind_endpoint(const NodeKey& key, std::shared_ptr<AddressBook> book,
                                                      std::shared_ptr<LocalDiscovery> discovery,
                                                      std::vector<Relay> relays, SocketAddr listen) {
  // The fields are given by position, so their order must follow EndpointConfig. The protocol list
  // is empty, so the endpoint can dial but accepts nobody until set_alpns is called.
  EndpointConfig config{key, listen, std::move(relays), std::move(book), {}, {}, std::move(discovery)};
  co_return Endpoint::bind(co_await asio::this_coro::executor, std::move(config));
}

Task<Result<std::shared_ptr<Endpoint>>> bind_endpoint_with_relays(const NodeKey& key, std::vector<std::string> alpns,
                                                                  SocketAddr listen, std::vector<Relay> relays) {
  // Without address book and discovery, connect has only the addresses it is given and the relays
  // to go by.
  EndpointConfig config{key, listen, std::move(relays), nullptr, std::move(alpns), {}, nullptr};
  co_return Endpoint::bind(co_await asio::this_coro::executor, std::move(config));
}

// Returns a warning text rather than an error, as the endpoint still works on its own network.
// With relays configured it may take up to 10 s, and without any it returns at once.
Task<std::optional<std::string>> check_relay_reachable(Endpoint& endpoint) {
  std::optional<std::string> warning;
  bool answered = !endpoint.has_relays() || co_await endpoint.wait_relay(std::chrono::seconds(10));
  if (!answered) warning = "no relay of the cluster answers: devices on other networks cannot reach this one";
  co_return warning;
}

}  // namespace tavrin::net
