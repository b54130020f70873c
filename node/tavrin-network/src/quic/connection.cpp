// A running QUIC connection: packets in and out, expiries, closing, and the Connection handle.
#include "quic/connection.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

namespace tavrin::network {

using detail::ConnState;
using detail::StreamState;
using detail::Timestamp;

namespace {

ConnState* conn_of(void* user_data) { return static_cast<ConnState*>(user_data); }

// Looks up the connection at call time, so the reference can be set up in the constructor while
// conn is still null.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return conn_of(ref->user_data)->conn; }

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  randombytes_buf(dest, len);
}

// ngtcp2 asks here for a fresh id of cidlen bytes with its stateless reset token. The id must
// reach the endpoint's table: a datagram the peer addresses to an unregistered id would not find
// this connection.
int get_new_connection_id_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                             void* user_data) {
  randombytes_buf(cid->data, cidlen);
  cid->datalen = cidlen;
  randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  conn_of(user_data)->add_cid(cid->data, cidlen);
  return 0;
}

int remove_connection_id_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  conn_of(user_data)->remove_cid(cid->data, cid->datalen);
  return 0;
}

int handshake_completed_cb(ngtcp2_conn*, void* user_data) {
  conn_of(user_data)->on_handshake_completed();
  return 0;
}

// For a server, completing the handshake already confirms it, so only a client is reported as
// established here, once the server's confirmation arrives.
int handshake_confirmed_cb(ngtcp2_conn*, void* user_data) {
  auto* c = conn_of(user_data);
  if (!c->is_server) c->on_established();
  return 0;
}

// The braces start every callback as null, which ngtcp2 takes as absent for the optional ones. The
// packet protection and TLS steps go to ngtcp2's crypto helpers.
ngtcp2_callbacks make_callbacks() {
  ngtcp2_callbacks cb{};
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
  cb.handshake_completed = handshake_completed_cb;
  cb.handshake_confirmed = handshake_confirmed_cb;
  detail::set_stream_callbacks(cb);
  return cb;
}

}  // namespace

namespace detail {

// One table serves every connection because the callbacks find theirs through user_data. It is
// built on the first call.
const ngtcp2_callbacks& quic_callbacks() {
  static const ngtcp2_callbacks callbacks = make_callbacks();
  return callbacks;
}

ConnState::ConnState(ConnHost* h, const asio::any_io_executor& x)
    : host(h), ex(x), incoming_signal(x), state_signal(x), streams_signal(x), wakeup(x) {
  ref.get_conn = get_conn;
  // ngtcp2 and TLS reach the connection through this raw pointer, so the object must keep its
  // address; copying is deleted for the type.
  ref.user_data = this;
}

ConnState::~ConnState() {
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
}

std::string ConnState::close_text() const {
  if (close_info) return close_info->text();
  return "the connection is closed";
}

// Waiters such as open_stream(), accept_stream() and wait_closed() test their condition again
// after each wake-up, so the new phase must be set before this is called.
void ConnState::wake_all() {
  state_signal.notify();
  incoming_signal.notify();
  streams_signal.notify();
  for (auto& [id, s] : streams) {
    s->readable.notify();
    s->writable.notify();
  }
  for (auto& s : incoming) {
    s->readable.notify();
    s->writable.notify();
  }
}

std::shared_ptr<StreamState> ConnState::stream(std::int64_t id) const {
  auto it = streams.find(id);
  return it == streams.end() ? nullptr : it->second;
}

void ConnState::queue(const std::shared_ptr<StreamState>& s) {
  // The flag mirrors membership in send_queue, and send_packets() clears it whenever it pops a
  // stream. A second entry would outlive that reset and break the match.
  if (s->in_send_queue) return;
  s->in_send_queue = true;
  send_queue.push_back(s);
}

// The key is kept twice: in the endpoint's table for routing, and in cids so that end() can take
// every remaining one out again. The connection must already be owned by a shared_ptr, since the
// table asks for one.
void ConnState::add_cid(const std::uint8_t* data, std::size_t len) {
  if (!host) return;
  auto key = cid_key(data, len);
  host->add_cid(*this, key);
  cids.push_back(std::move(key));
}

void ConnState::remove_cid(const std::uint8_t* data, std::size_t len) {
  auto key = cid_key(data, len);
  if (host) host->remove_cid(key);
  std::erase(cids, key);
}

// The result points into local and remote and copies neither, so it holds only while this object
// lives and the addresses stay put.
ngtcp2_path ConnState::path() {
  return ngtcp2_path{
      {reinterpret_cast<ngtcp2_sockaddr*>(local.data()), static_cast<ngtcp2_socklen>(local.size())},
      {reinterpret_cast<ngtcp2_sockaddr*>(remote.data()),
       static_cast<ngtcp2_socklen>(remote.size())},
      nullptr};
}

Timestamp ConnState::expiry() const {
  // The comparison relies on the order of Phase: closing, draining and dead all count as closed,
  // and ngtcp2's own timers no longer matter then.
  return phase >= Phase::closing ? close_until : ngtcp2_conn_get_expiry(conn);
}

bool ConnState::send(std::span<const std::uint8_t> packets, std::size_t segment) {
  // Rounds up, since the last datagram of a run may be short: 3100 bytes in segments of 1200 give
  // (3100 + 1199) / 1200 = 3. Segment 0 means a single datagram. The counters grow even when the
  // host reports a full socket.
  stats.datagrams_sent += segment ? (packets.size() + segment - 1) / segment : 1;
  stats.bytes_sent += packets.size();
  return host->send(*this, packets, segment);
}

// ---- packets out
// ---------------------------------------------------------------------------------

void ConnState::send_packets(Timestamp now) {
  if (!conn || phase >= Phase::closing || !host) return;
  // A refusal decided inside an ngtcp2 callback waits here, because the closing packet cannot be
  // written while ngtcp2 is still running that callback. The pair is copied out before the reset,
  // as close() still needs the reason.
  if (pending_close) {
    auto [code, reason] = *pending_close;
    pending_close.reset();
    close(code, reason, true, now);
    return;
  }
  // The list is emptied before the loop runs. A stream that is gone, or has no stop code, is shut
  // down with code 0.
  for (auto id : std::exchange(deferred_shutdown_write, {})) {
    auto s = stream(id);
    ngtcp2_conn_shutdown_stream_write(conn, id, s && s->tx_stopped ? *s->tx_stopped : 0);
  }
  // A passed expiry (most often the pacing time of the last packets) stays ngtcp2's expiry until
  // it is run, and would bring the loop back at once for nothing.
  if (ngtcp2_conn_get_expiry(conn) <= now && !run_timers(now)) return;
  // Nothing is armed on this way out: the endpoint flushes all its connections once the socket
  // drains.
  if (host->send_blocked()) return;

  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // Each packet gets room for the largest this side would send, not only the path's size so far:
  // ngtcp2 writes the probes that find a larger path size only where they fit.
  std::size_t room = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
  std::size_t max_pkt = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  std::size_t quantum = ngtcp2_conn_get_send_quantum(conn);
  // A quantum of 12000 bytes with packets of 1200 allows 10 packets per call. The lower bound of 1
  // keeps a small quantum from stopping the connection, and the upper one keeps the batch within
  // the shared buffer.
  std::size_t max_pkts = std::clamp<std::size_t>(quantum / max_pkt, 1, kMaxBatch);
  if (relay_peer && !direct_path) max_pkts = std::min<std::size_t>(max_pkts, 16);

  std::uint8_t* base = host->packet_buffer().data();
  std::size_t used = 0, count = 0, gso = 0;
  // Sends the run collected so far and starts an empty one. The counters are reset even on
  // failure: ngtcp2 already counts these packets as sent and recovers them as it would any lost
  // ones.
  auto send_batch = [&]() -> bool {
    if (count == 0) return true;
    bool ok = send({base, used}, count > 1 ? gso : 0);
    used = count = gso = 0;
    return ok;
  };

  for (;;) {
    std::shared_ptr<StreamState> s;
    // Drops streams with nothing to send from the front. A sendable one stays in front until it
    // runs dry or ngtcp2 refuses it, so streams are served one after another.
    while (!send_queue.empty()) {
      auto& front = send_queue.front();
      if (front->sendable()) {
        s = front;
        break;
      }
      front->in_send_queue = false;
      send_queue.pop_front();
    }
    ngtcp2_vec vecs[16];
    std::size_t nvec = 0;
    // With MORE, ngtcp2 may leave a packet open so that the next turn can add another stream's
    // data. When no stream is left, id -1 makes it finish that packet, or write acknowledgements
    // and other control frames.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::int64_t sid = -1;
    if (s) {
      sid = s->id;
      bool all = false;
      nvec = s->unsent(vecs, 16, all);
      // FIN is offered only when the pieces reach the end of the data; with more than 16 pieces
      // waiting it has to come in a later turn.
      if (s->fin_wanted && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, base + used, room, &ndatalen,
                                               flags, sid, nvec ? vecs : nullptr, nvec, now);
    // Must come before n is looked at, because WRITE_MORE also reports accepted data. -1 means no
    // stream frame was written, while 0 can be a bare FIN. If ngtcp2 took only part of the data,
    // tx_sent is short of tx_end and the FIN is still to be sent.
    if (ndatalen >= 0 && s) {
      s->mark_sent(static_cast<std::uint64_t>(ndatalen));
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->tx_sent == s->tx_end) s->fin_sent = true;
    }
    if (n < 0) {
      // The open packet continues at the same place in the buffer, so used must not move.
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // This stream cannot send now, but others may. Leaving it in front would repeat the same
        // call forever.
        if (s) {
          s->in_send_queue = false;
          send_queue.pop_front();
        }
        continue;
      }
      // Packets finished before the error go out ahead of the closing packet.
      send_batch();
      on_error(static_cast<int>(n), now);
      return;
    }
    // Nothing is left to write, or congestion control or pacing forbids more. A stream in front
    // stays queued for the next call.
    if (n == 0) break;
    auto len = static_cast<std::size_t>(n);
    if (count > 0 && len > gso) {
      // Longer than the run's packets (a probe of the path's size): it cannot share their
      // segmentation, so the run goes first and it starts the next one.
      std::size_t at = used;
      if (!send_batch()) break;
      std::memmove(base, base + at, len);
    }
    if (count == 0) gso = len;
    used += len;
    ++count;
    // Only the last datagram of a run may be shorter than the rest, so a short packet ends it:
    // 1200, 1200 and 700 bytes leave as one run with segment 1200, and the next packet starts
    // another.
    if (static_cast<std::size_t>(n) < gso || count >= max_pkts) {
      bool full = count >= max_pkts;
      if (!send_batch()) break;
      if (full) break;  // the send quantum is spent: pacing resumes at the expiry
    }
  }
  send_batch();
  // Sets the next pacing time from what was just written. arm() has to follow, as it reads that
  // time through expiry().
  ngtcp2_conn_update_pkt_tx_time(conn, now);
  host->arm(*this);
}

// ---- packets in and expiries
// -----------------------------------------------------------------------

bool ConnState::receive(std::span<const std::uint8_t> datagram, Timestamp now) {
  // While closing, each datagram that still arrives is answered with the stored closing packet, in
  // case the peer missed the first. A draining or dead connection stays silent.
  if (phase == Phase::closing) {
    if (!close_pkt.empty()) send(close_pkt, 0);
    return false;
  }
  if (phase != Phase::handshake && phase != Phase::established) return false;
  stats.datagrams_received += 1;
  stats.bytes_received += datagram.size();
  auto p = path();
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &p, &pi, datagram.data(), datagram.size(), now);
  // The peer closed the connection. Its code and reason are recorded unless a cause is already
  // known, and the reason is copied out of ngtcp2's memory.
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn, &ccerr);
    if (!close_info) {
      CloseInfo info;
      info.by_peer = true;
      info.kind = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                      ? CloseInfo::Kind::application
                      : CloseInfo::Kind::transport;
      info.code = ccerr.error_code;
      if (ccerr.reason)
        info.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
      close_info = std::move(info);
    }
    phase = Phase::draining;
    // The connection keeps its ids for three probe time-outs, so late packets still route here and
    // are dropped quietly. With a time-out of 100 ms that is 300 ms.
    close_until = now + 3 * ngtcp2_conn_get_pto(conn);
    wake_all();
    host->arm(*this);
    return false;
  }
  if (rv != 0) {
    on_error(rv, now);
    return false;
  }
  return true;
}

void ConnState::on_expiry(Timestamp now) {
  if (phase >= Phase::closing) {
    // An expiry queued before the closing began can arrive here early, so the time is compared
    // again.
    if (now >= close_until)
      end();
    else
      host->arm(*this);
    return;
  }
  if (run_timers(now)) send_packets(now);
}

bool ConnState::run_timers(Timestamp now) {
  int rv = ngtcp2_conn_handle_expiry(conn, now);
  if (rv == 0) return true;
  // Both time-outs end the connection without a packet, since the peer has gone silent.
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    if (!close_info) {
      close_info =
          CloseInfo{CloseInfo::Kind::idle, false, 0,
                    rv == NGTCP2_ERR_IDLE_CLOSE ? "nothing arrived within the idle time-out"
                                                : "the handshake got no answer in time"};
    }
    end();
    return false;
  }
  on_error(rv, now);
  return false;
}

// ---- closing
// --------------------------------------------------------------------------------------

void ConnState::start_closing(const ngtcp2_connection_close_error& ccerr, Timestamp now) {
  if (phase >= Phase::closing) return;
  // The phase changes first, so the waiters woken below find the connection closed, and expiry()
  // returns close_until when the host arms the timer.
  phase = Phase::closing;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  close_pkt.resize(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, close_pkt.data(),
                                                      close_pkt.size(), &ccerr, now);
  if (n > 0) {
    close_pkt.resize(static_cast<std::size_t>(n));
    send(close_pkt, 0);
  } else {
    close_pkt.clear();
  }
  close_until = now + 3 * ngtcp2_conn_get_pto(conn);
  wake_all();
  // Without a closing packet there is nothing to repeat to the peer, so the closing period is
  // skipped.
  if (close_pkt.empty())
    end();
  else
    host->arm(*this);
}

void ConnState::close(std::uint64_t code, std::string_view reason, bool application,
                      Timestamp now) {
  if (phase >= Phase::closing) return;
  if (!close_info)
    close_info = CloseInfo{application ? CloseInfo::Kind::application : CloseInfo::Kind::transport,
                           false, code, std::string(reason)};
  // The error struct keeps only a pointer to the reason, so the text needs a buffer that lives
  // until the packet is written.
  close_reason_buf.assign(reason);
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  auto* r = reinterpret_cast<const std::uint8_t*>(close_reason_buf.data());
  if (application)
    ngtcp2_connection_close_error_set_application_error(&ccerr, code, r, close_reason_buf.size());
  else
    ngtcp2_connection_close_error_set_transport_error(&ccerr, code, r, close_reason_buf.size());
  if (!conn) {
    end();
    return;
  }
  start_closing(ccerr, now);
}

void ConnState::on_error(int liberr, Timestamp now) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (liberr == NGTCP2_ERR_CRYPTO)
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &ccerr, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
  else
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  // The first cause is kept. A failed check of the peer leaves its text in verify_error, which
  // says more than ngtcp2's general message.
  if (!close_info) {
    std::string why =
        !verify_error.empty() ? verify_error : fmt::format("QUIC: {}", ngtcp2_strerror(liberr));
    close_info = CloseInfo{CloseInfo::Kind::transport, false, ccerr.error_code, why};
  }
  // These end without an answer: ngtcp2 asked for a silent drop, or a server's handshake failed
  // before the client proved its id. TLS failures are the exception and still send their alert.
  if (liberr == NGTCP2_ERR_DROP_CONN ||
      (phase == Phase::handshake && is_server && !remote_id && liberr != NGTCP2_ERR_CRYPTO)) {
    end();
    return;
  }
  start_closing(ccerr, now);
}

void ConnState::end() {
  if (phase == Phase::dead) return;
  phase = Phase::dead;
  if (!close_info)
    close_info = CloseInfo{CloseInfo::Kind::endpoint, false, 0, "the endpoint was closed"};
  // The table may hold the last references, and they are dropped below; this one keeps the object
  // alive until the function returns.
  auto keep = shared_from_this();
  if (host) {
    // Calls the host directly: the member remove_cid() would erase from cids during the loop.
    for (auto& key : cids) host->remove_cid(key);
  }
  cids.clear();
  for (auto& [id, s] : streams) s->closed = true;
  wake_all();
  if (host) host->ended(*this);
  // conn and tls stay until the destructor, because handles may still hold this state.
  host = nullptr;
}

}  // namespace detail

// ---- the handle
// ----------------------------------------------------------------------------------

const NodeId& Connection::remote_id() const { return *state_->remote_id; }
const std::string& Connection::alpn() const { return state_->alpn; }
bool Connection::via_relay() const {
  return state_->relay_peer.has_value() && !state_->direct_path;
}
// For a relayed connection without a direct path, this is the relay's address.
SocketAddr Connection::remote_addr() const {
  return state_->direct_path ? *state_->direct_path : state_->remote;
}

Task<Result<Stream>> Connection::open_stream() {
  // The copy keeps the state alive while the coroutine is suspended, even if the handle goes away.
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
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
      co_return fail(fmt::format("QUIC: {}", ngtcp2_strerror(rv)));
    // The peer's stream limit is reached. After a wake-up the loop checks for a close first and
    // then tries again, as another waiter may have taken the free place.
    co_await c->streams_signal.wait();
  }
}

Task<Result<Stream>> Connection::accept_stream() {
  auto c = state_;
  for (;;) {
    // Looked at before closed(), so streams that arrived before the close are still handed out.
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
  if (!state_ || state_->closed() || !state_->host) return;
  state_->host->close(*state_, code, reason);
}

bool Connection::is_closed() const { return state_->closed(); }
std::optional<CloseInfo> Connection::close_info() const { return state_->close_info; }

// Returns as soon as closing starts, not after the closing period has run out.
Task<void> Connection::wait_closed() const {
  auto c = state_;
  while (!c->closed()) co_await c->state_signal.wait();
}

ConnectionStats Connection::stats() const {
  ConnectionStats st = state_->stats;
  if (state_->conn && state_->phase != ConnState::Phase::dead) {
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(state_->conn, &cs);
    // Until the first sample, the smoothed value is only ngtcp2's initial guess, so rtt is left as
    // it was.
    if (cs.first_rtt_sample_ts != UINT64_MAX) st.rtt = std::chrono::nanoseconds(cs.smoothed_rtt);
  }
  return st;
}

}  // namespace tavrin::network
