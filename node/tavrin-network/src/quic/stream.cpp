// Streams: the buffers of one stream, ngtcp2's stream callbacks and the Stream handle.
#include <algorithm>
#include <cstring>
#include <fmt/format.h>

#include "quic/connection.hpp"

namespace tavrin::network {

using detail::ConnState;
using detail::StreamState;

namespace {

// Each stream gets 8 MiB of send buffer, measured by send_room() from the last acknowledged byte,
// so bytes already in packets still count against it until the peer confirms them.
constexpr std::size_t kMaxUnacked = 8u << 20;  // bytes a stream may have queued and unacknowledged
constexpr std::size_t kChunk = 64u << 10;      // smallest send chunk

ConnState* stream_conn_of(void* user_data) { return static_cast<ConnState*>(user_data); }

// QUIC marks a unidirectional stream with bit 1 of its id: id 4 (binary 100) is bidirectional, id
// 6 (binary 110) is not.
bool is_bidi(std::int64_t id) { return (id & 0x2) == 0; }

int stream_open_cb(ngtcp2_conn* conn, std::int64_t id, void* user_data) {
  auto* c = stream_conn_of(user_data);
  if (ngtcp2_conn_is_local_stream(conn, id)) return 0;
  if (!is_bidi(id)) return 0;  // no unidirectional streams are served
  // The map keeps the state reachable for the later callbacks, and `incoming` shares it with
  // whoever accepts the stream. Both must be filled before the signal wakes a waiter.
  auto s = std::make_shared<StreamState>(c->ex, id);
  c->streams[id] = s;
  c->incoming.push_back(s);
  c->incoming_signal.notify();
  return 0;
}

int recv_stream_data_cb(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* user_data, void*) {
  auto* c = stream_conn_of(user_data);
  auto s = c->stream(id);
  // Dropped bytes are still credited to both flow-control windows. The connection window is shared
  // by its streams, so keeping the credit back would slowly starve the others.
  if (!s || s->rx_discard) {
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  // Received bytes get no new credit here. read_some() gives it once the owner has taken them, so
  // a slow reader holds the peer back. A FIN may come without data, hence the separate test.
  if (len > 0) {
    s->rx.emplace_back(data, data + len);
    s->rx_bytes += len;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
  s->readable.notify();
  return 0;
}

int acked_stream_data_offset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                std::uint64_t len, void* user_data, void*) {
  if (auto s = stream_conn_of(user_data)->stream(id)) s->acknowledge(offset + len);
  return 0;
}

int stream_close_cb(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t,
                    void* user_data, void*) {
  auto* c = stream_conn_of(user_data);
  // The local shared pointer keeps the state alive past the erase. Buffered data stays readable
  // through the handle, since read_some() looks at rx_bytes before it looks at `closed`.
  if (auto s = c->stream(id)) {
    s->closed = true;
    s->readable.notify();
    s->writable.notify();
    c->streams.erase(id);
  }
  // Each finished stream of the peer's gives it the right to open another. Without this the peer
  // would use up its initial allowance and could open no more.
  if (!ngtcp2_conn_is_local_stream(conn, id) && is_bidi(id))
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  return 0;
}

int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                    void* user_data, void*) {
  if (auto s = stream_conn_of(user_data)->stream(id)) {
    // Only the receiving side ends here; writing goes on. Bytes that arrived earlier are still
    // delivered before read_some() reports the code.
    s->rx_reset = code;
    s->readable.notify();
  }
  return 0;
}

int stream_stop_sending_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* user_data,
                           void*) {
  auto* c = stream_conn_of(user_data);
  if (auto s = c->stream(id)) {
    // Setting tx_stopped makes sendable() false and fails a waiting write(). The shutdown of the
    // sending side is only noted by id here, not carried out inside the callback.
    s->tx_stopped = code;
    s->writable.notify();
    c->deferred_shutdown_write.push_back(id);
  }
  return 0;
}

int extend_max_local_streams_bidi_cb(ngtcp2_conn*, std::uint64_t, void* user_data) {
  stream_conn_of(user_data)->streams_signal.notify();
  return 0;
}

int extend_max_stream_data_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data,
                              void*) {
  auto* c = stream_conn_of(user_data);
  // The peer has widened this stream's window, so a stream that still holds unsent bytes or a FIN
  // goes back in the send queue.
  if (auto s = c->stream(id); s && s->has_unsent()) c->queue(s);
  return 0;
}

}  // namespace

namespace detail {

// Copies across chunk borders. With chunks of 10 and 5 bytes and a buffer of 12, the first chunk
// is emptied and dropped, 2 bytes come from the second, rx_front_off ends at 2 and rx_bytes at 3.
std::size_t StreamState::take(std::span<std::uint8_t> buffer) {
  std::size_t got = 0;
  while (got < buffer.size() && !rx.empty()) {
    auto& front = rx.front();
    std::size_t n = std::min(buffer.size() - got, front.size() - rx_front_off);
    std::memcpy(buffer.data() + got, front.data() + rx_front_off, n);
    got += n;
    rx_front_off += n;
    if (rx_front_off == front.size()) {
      rx.pop_front();
      rx_front_off = 0;
    }
  }
  rx_bytes -= got;
  return got;
}

std::size_t StreamState::send_room() const {
  std::uint64_t pending = tx_end - tx_acked;
  return pending >= kMaxUnacked ? 0 : static_cast<std::size_t>(kMaxUnacked - pending);
}

void StreamState::append(std::span<const std::uint8_t> data) {
  std::size_t n = data.size();
  // Small writes share a chunk: six of 10 KiB fit in one of 64 KiB, and the seventh opens a new
  // one because only 4 KiB are left. The capacity test keeps insert() from moving bytes that
  // ngtcp2 still points to.
  if (!tx.empty() && tx.back().capacity() - tx.back().size() >= n) {
    auto& back = tx.back();
    // All chunks were sent, so the position stood past the end. It returns to the end of the last
    // chunk, or the bytes added now would be skipped.
    if (tx_idx == tx.size()) {
      tx_idx = tx.size() - 1;
      tx_idx_off = back.size();
    }
    back.insert(back.end(), data.begin(), data.end());
  } else {
    Bytes chunk;
    chunk.reserve(std::max(n, kChunk));
    chunk.assign(data.begin(), data.end());
    tx.push_back(std::move(chunk));
  }
  tx_end += n;
}

// Changes no position; mark_sent() does that once ngtcp2 has accepted bytes. With chunks of 100
// and 50 bytes and 30 sent, it yields vectors of 70 and 50 and sets `all`; with `max` 1 it yields
// the 70 alone and clears `all`. If only a FIN is due, the result is 0 with `all` true.
std::size_t StreamState::unsent(ngtcp2_vec* vecs, std::size_t max, bool& all) const {
  std::size_t nvec = 0;
  std::size_t idx = tx_idx, off = tx_idx_off;
  std::uint64_t covered = tx_sent;
  while (idx < tx.size() && nvec < max && covered < tx_end) {
    auto& chunk = tx[idx];
    if (off < chunk.size()) {
      vecs[nvec].base = const_cast<std::uint8_t*>(chunk.data()) + off;
      vecs[nvec].len = chunk.size() - off;
      covered += vecs[nvec].len;
      ++nvec;
    }
    ++idx;
    off = 0;
  }
  all = covered == tx_end;
  return nvec;
}

// Crosses chunk borders: with chunks of 100 and 50 bytes and 30 sent, n = 90 finishes the first
// chunk and leaves tx_idx at 1, tx_idx_off at 20 and tx_sent at 120.
void StreamState::mark_sent(std::uint64_t n) {
  tx_sent += n;
  while (n > 0 && tx_idx < tx.size()) {
    std::size_t room = tx[tx_idx].size() - tx_idx_off;
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(room, n));
    tx_idx_off += take;
    n -= take;
    if (tx_idx_off == tx[tx_idx].size()) {
      ++tx_idx;
      tx_idx_off = 0;
    }
  }
}

void StreamState::acknowledge(std::uint64_t end) {
  tx_acked = std::max(tx_acked, end);
  // A chunk goes only when its last byte is acknowledged, as ngtcp2 may have to resend from it.
  // With chunks of 100 and 50 bytes, an `end` of 120 drops the first and keeps the second. tx_idx
  // counts from the front, so it moves down with each drop.
  while (!tx.empty() && tx_base + tx.front().size() <= tx_acked) {
    tx_base += tx.front().size();
    tx.pop_front();
    if (tx_idx > 0) --tx_idx;
  }
  writable.notify();
}

// The callbacks cast their user data to ConnState, so a connection made with this table must have
// its ConnState as user data.
void set_stream_callbacks(ngtcp2_callbacks& cb) {
  cb.stream_open = stream_open_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_stream_data_offset_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.stream_stop_sending = stream_stop_sending_cb;
  cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi_cb;
  cb.extend_max_stream_data = extend_max_stream_data_cb;
}

}  // namespace detail

// ---- the handle
// ----------------------------------------------------------------------------------

Stream::Stream(std::shared_ptr<ConnState> c, std::shared_ptr<StreamState> s)
    : conn_(std::move(c)), stream_(std::move(s)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    // The old stream moves into a temporary whose destructor closes it as a dropped handle would
    // be. Plain assignment of the pointers would leave it open at the peer.
    Stream dropped(std::move(*this));
    conn_ = std::move(other.conn_);
    stream_ = std::move(other.stream_);
  }
  return *this;
}

Stream::~Stream() {
  if (!stream_ || !conn_) return;
  auto& c = *conn_;
  auto& s = *stream_;
  if (s.closed || !c.conn || c.closed() || !c.host) return;
  bool read_done = s.rx_fin || s.rx_reset;
  // An owner that leaves without finish() aborts both directions. After finish() only reading is
  // stopped, so the queued bytes and the FIN can still go out.
  if (!s.fin_wanted && !s.reset_local) {
    ngtcp2_conn_shutdown_stream(c.conn, s.id, 0);
    s.reset_local = true;
  } else if (!read_done) {
    ngtcp2_conn_shutdown_stream_read(c.conn, s.id, 0);
  }
  s.rx_discard = true;
  s.rx.clear();
  s.rx_bytes = 0;
  c.host->flush_soon(c);
}

std::int64_t Stream::id() const { return stream_ ? stream_->id : -1; }

Task<Result<std::size_t>> Stream::read_some(std::span<std::uint8_t> buffer) {
  // These copies keep both states alive while the coroutine is suspended, even if the handle is
  // moved from or destroyed meanwhile.
  auto c = conn_;
  auto s = stream_;
  if (!s) co_return fail("the stream is gone");
  if (buffer.empty()) co_return std::size_t{0};
  for (;;) {
    // The order of the checks is the contract: buffered bytes first, then the normal end as 0,
    // then errors. They run again after each wake-up, because `readable` is notified for several
    // reasons.
    if (s->rx_bytes > 0) {
      std::size_t got = s->take(buffer);
      if (c->conn && !c->closed()) {
        ngtcp2_conn_extend_max_stream_offset(c->conn, s->id, got);
        ngtcp2_conn_extend_max_offset(c->conn, got);
        if (c->host) c->host->flush_soon(*c);
      }
      co_return got;
    }
    if (s->rx_fin) co_return std::size_t{0};
    if (s->rx_reset)
      co_return fail(fmt::format("the peer reset the stream (code {})", *s->rx_reset));
    if (c->closed()) co_return fail(c->close_text());
    if (s->closed || s->reset_local) co_return fail("the stream was reset");
    co_await s->readable.wait();
  }
}

Task<Result<void>> Stream::read_exact(std::span<std::uint8_t> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    auto n = co_await read_some(buffer.subspan(got));
    if (!n) co_return std::unexpected(n.error());
    // The span passed to read_some() is not empty inside this loop, so 0 can only mean the end of
    // the stream.
    if (*n == 0) co_return fail("the stream ended early");
    got += *n;
  }
  co_return Result<void>{};
}

// Success means the bytes were copied into the send buffer, not that they arrived. With nothing
// pending, a write of 10 MiB appends 8 MiB, then waits for acknowledgements before it adds the
// rest.
Task<Result<void>> Stream::write(std::span<const std::uint8_t> data) {
  auto c = conn_;
  auto s = stream_;
  if (!s) co_return fail("the stream is gone");
  while (!data.empty()) {
    if (c->closed()) co_return fail(c->close_text());
    if (s->tx_stopped)
      co_return fail(fmt::format("the peer stopped reading the stream (code {})", *s->tx_stopped));
    if (s->reset_local || s->closed) co_return fail("the stream was reset");
    if (s->fin_wanted) co_return fail("the stream was finished");
    std::size_t room = s->send_room();
    if (room == 0) {
      co_await s->writable.wait();
      continue;
    }
    std::size_t n = std::min(data.size(), room);
    s->append(data.first(n));
    data = data.subspan(n);
    c->queue(s);
    if (c->host) c->host->flush_soon(*c);
  }
  co_return Result<void>{};
}

Task<Result<void>> Stream::finish() {
  auto c = conn_;
  auto s = stream_;
  if (!s) co_return fail("the stream is gone");
  if (c->closed()) co_return fail(c->close_text());
  if (s->reset_local || s->closed) co_return fail("the stream was reset");
  if (s->fin_wanted) co_return Result<void>{};
  // The FIN is only requested here and follows the bytes already queued. From now on write()
  // fails, while a second finish() succeeds without doing anything.
  s->fin_wanted = true;
  c->queue(s);
  if (c->host) c->host->flush_soon(*c);
  co_return Result<void>{};
}

void Stream::reset(std::uint64_t code) {
  if (!stream_ || !conn_) return;
  auto& c = *conn_;
  auto& s = *stream_;
  if (s.reset_local || s.closed || !c.conn || c.closed()) return;
  ngtcp2_conn_shutdown_stream(c.conn, s.id, code);
  s.reset_local = true;
  // Both waits must be woken: a blocked read_some() or write() then sees reset_local and fails,
  // where it could otherwise stay suspended.
  s.readable.notify();
  s.writable.notify();
  if (c.host) c.host->flush_soon(c);
}

}  // namespace tavrin::network
