// Starting a connection: the transport settings, the first packets of either side, and the
// handshake's verdict on the protocol and the peer's key.
#include <algorithm>
#include <sodium.h>

#include "quic/connection.hpp"
#include "quic/tls.hpp"

namespace tavrin::network::detail {
namespace {

// ngtcp2's defaults leave every window at 0 and the idle time-out off; an initial RTT of 10 ms
// suits a LAN (the default 333 ms delays the server's handshake).
void init_settings(ngtcp2_settings& s, ngtcp2_transport_params& p, const TransportSettings& t,
                   std::chrono::milliseconds handshake_limit, Timestamp now) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now;
  s.initial_rtt = 10 * NGTCP2_MILLISECONDS;
  s.max_window = 32u << 20;
  s.max_stream_window = 24u << 20;
  s.handshake_timeout = static_cast<ngtcp2_duration>(handshake_limit.count()) * NGTCP2_MILLISECONDS;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = 2u << 20;
  p.initial_max_stream_data_bidi_remote = 2u << 20;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = kConnectionWindow;
  p.initial_max_streams_bidi = 256;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(t.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  p.active_connection_id_limit = 4;
}

ngtcp2_cid random_cid() {
  ngtcp2_cid cid;
  cid.datalen = kCidLen;
  randombytes_buf(cid.data, kCidLen);
  return cid;
}

void set_keep_alive(ConnState& c) {
  ngtcp2_conn_set_keep_alive_timeout(
      c.conn, static_cast<ngtcp2_duration>(c.settings.keep_alive.count()) * NGTCP2_MILLISECONDS);
}

}  // namespace

Result<std::shared_ptr<ConnState>> dial(ConnHost& host, const asio::any_io_executor& ex,
                                        gnutls_certificate_credentials_t cred, const DialParams& d,
                                        Timestamp now) {
  auto c = std::make_shared<ConnState>(&host, ex);
  c->expected_id = d.id;
  c->wanted_alpn = d.alpn;
  c->relay_peer = d.relay_peer;
  c->settings = d.settings;
  c->local = d.local;
  c->remote = d.remote;
  ngtcp2_cid scid = random_cid(), dcid = random_cid();
  auto path = c->path();
  ngtcp2_settings st;
  ngtcp2_transport_params params;
  init_settings(st, params, d.settings, d.handshake_limit, now);
  if (ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &quic_callbacks(),
                             &st, &params, nullptr, c.get()) != 0) {
    c->conn = nullptr;
    return fail("QUIC: cannot make a connection");
  }
  if (auto tls = setup_tls(*c, cred); !tls) return std::unexpected(tls.error());
  set_keep_alive(*c);
  c->add_cid(scid.data, scid.datalen);
  return c;
}

std::shared_ptr<ConnState> accept_first(ConnHost& host, const asio::any_io_executor& ex,
                                        gnutls_certificate_credentials_t cred,
                                        const AcceptParams& a,
                                        std::span<const std::uint8_t> datagram, Timestamp now) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, datagram.data(), datagram.size()) != 0) return nullptr;
  // A connection that proved its address with a Retry token: the id it first chose comes from
  // the token, the one it uses now is the one the Retry gave.
  if (a.original_dcid && hd.token.len == 0) return nullptr;
  auto c = std::make_shared<ConnState>(&host, ex);
  c->is_server = true;
  c->settings = a.settings;
  c->relay_peer = a.relay_peer;
  c->local = a.local;
  c->remote = a.remote;
  ngtcp2_cid scid = random_cid();
  auto path = c->path();
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  init_settings(settings, params, c->settings,
                std::min(c->settings.handshake_timeout, c->settings.idle_timeout), now);
  // The peer may send little until the application accepts the connection.
  params.initial_max_data = kUnacceptedWindow;
  if (a.original_dcid) {
    params.original_dcid = *a.original_dcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = hd.token;
  } else {
    params.original_dcid = hd.dcid;
  }
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &quic_callbacks(),
                             &settings, &params, nullptr, c.get()) != 0) {
    c->conn = nullptr;
    return nullptr;
  }
  if (!setup_tls(*c, cred)) return nullptr;
  set_keep_alive(*c);
  c->add_cid(scid.data, scid.datalen);
  c->add_cid(hd.dcid.data, hd.dcid.datalen);
  return c;
}

void ConnState::open_window() {
  if (!conn || !is_server || window_open) return;
  window_open = true;
  ngtcp2_conn_extend_max_offset(conn, kConnectionWindow - kUnacceptedWindow);
}

// ALPN is not enforced when a peer offers none, so both sides check the agreed protocol here and
// close otherwise.
void ConnState::on_handshake_completed() {
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(tls, &proto) != 0) {
    pending_close = {0, "no protocol agreed"};
    return;
  }
  alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  bool known = is_server ? host && host->serves(alpn) : alpn == wanted_alpn;
  if (!known) pending_close = {0, "no protocol agreed"};
  if (!remote_id) pending_close = {0, "the peer proved no node key"};
  if (is_server) on_established();
}

// A client counts its connection once the handshake is confirmed (the server may still refuse
// its certificate before that); a server once its handshake completed, which it confirms at once.
void ConnState::on_established() {
  if (pending_close || phase != Phase::handshake) return;
  phase = Phase::established;
  was_established = true;
  state_signal.notify();
  if (is_server && host) host->accepted(*this);
}

}  // namespace tavrin::network::detail
