// The endpoint's loop: receiving, timers, flushing, connecting and accepting, closing.
#include "quic/endpoint_loop.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>
#include <fmt/format.h>

#include "quic/punch_wire.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/network/discovery.hpp"

namespace tavrin::network::detail {
namespace {

constexpr std::size_t kMaxConnections = 4096;  // new handshakes are dropped beyond this
constexpr int kReceiveBurst = 256;             // receive calls before the loop lets others run

using Clock = std::chrono::steady_clock;

// The one clock of the connections.
Timestamp now() {
  return static_cast<Timestamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

// The same clock in milliseconds, as the search for direct paths counts.
std::int64_t to_ms(Timestamp ts) { return static_cast<std::int64_t>(ts / 1'000'000); }

Clock::time_point to_time_point(Timestamp ts) {
  if (ts == kNever) return Clock::time_point::max();
  return Clock::time_point(std::chrono::nanoseconds(ts));
}

}  // namespace

EndpointImpl::EndpointImpl(asio::any_io_executor x, EndpointConfig cfg)
    : ex(x),
      config(std::move(cfg)),
      relays(x, config.relays),
      sock_(x),
      punch_(config.key, config.listen, punch_hooks()),
      accept_signal_(x),
      tasks_(x) {
  tx_buf_.resize(kPacketBufferSize);
  rx_buf_.resize(65536);
}

EndpointImpl::~EndpointImpl() = default;

Result<void> EndpointImpl::open() {
  auto creds = Credentials::make(config.key, std::time(nullptr));
  if (!creds) return fail(fmt::format("binding the endpoint: {}", creds.error().message));
  cred_ = std::move(*creds);
  if (auto r = sock_.open(config.listen); !r) return r;
  auto bound = sock_.local();
  if (!bound) return std::unexpected(bound.error());
  local = *bound;

  spawn(tasks_, recv_loop());
  auto send = [this](const SocketAddr& to, std::span<const std::uint8_t> data) {
    return send_raw(to, data, 0);
  };
  for (std::size_t i = 0; i < relays.size(); ++i)
    spawn(tasks_, relays.register_loop(i, config.key, config.listen, send));
  if (!relays.empty()) spawn(tasks_, punch_loop());
  return {};
}

void EndpointImpl::spawn_for(const Connection& connection, Task<void> task) {
  auto& c = *connection.state_;
  if (c.host) spawn(static_cast<EndpointImpl*>(c.host)->tasks_, std::move(task));
}

bool EndpointImpl::serves(std::string_view alpn) const {
  return std::find(config.alpns.begin(), config.alpns.end(), alpn) != config.alpns.end();
}

// ---- sending
// ---------------------------------------------------------------------------------------

bool EndpointImpl::send_raw(const SocketAddr& to, std::span<const std::uint8_t> data,
                            std::size_t segment) {
  bool was_blocked = sock_.blocked();
  if (sock_.send(to, data, segment)) return true;
  if (!was_blocked && sock_.blocked()) spawn(tasks_, unblock_loop());
  return false;
}

bool EndpointImpl::send(ConnState& c, std::span<const std::uint8_t> packets, std::size_t segment) {
  if (!c.relay_peer) {
    if (c.remote_id) punch_.used(*c.remote_id, to_ms(now()));
    return send_raw(c.remote, packets, segment);
  }
  // A search for a direct path starts once the connection through the relay is established:
  // then both ends know the other, and a stranger's handshake alone makes this side ping no one.
  if (c.phase == ConnState::Phase::established)
    punch_.traffic(*c.relay_peer, c.remote, to_ms(now()));
  if (c.direct_path) return send_raw(*c.direct_path, packets, segment);
  auto send = [this](const SocketAddr& to, std::span<const std::uint8_t> data) {
    return send_raw(to, data, 0);
  };
  return RelayClient::send_through(c.remote, *c.relay_peer, packets, segment, send);
}

// ---- direct paths to peers behind a relay
// -----------------------------------------------------------------

Puncher::Hooks EndpointImpl::punch_hooks() {
  Puncher::Hooks hooks;
  hooks.send_direct = [this](const SocketAddr& to, std::span<const std::uint8_t> data) {
    send_raw(to, data, 0);
  };
  hooks.send_relayed = [this](const SocketAddr& relay, const NodeId& peer,
                              std::span<const std::uint8_t> data) {
    auto send = [this](const SocketAddr& to, std::span<const std::uint8_t> d) {
      return send_raw(to, d, 0);
    };
    RelayClient::send_through(relay, peer, data, 0, send);
  };
  hooks.own_addresses = [this] {
    std::vector<SocketAddr> out = relays.observed();
    for (const auto& a : addresses_of(local)) out.push_back(a);
    return out;
  };
  hooks.path_changed = [this](const NodeId& peer, const std::optional<SocketAddr>& path) {
    path_changed(peer, path);
  };
  return hooks;
}

void EndpointImpl::path_changed(const NodeId& peer, const std::optional<SocketAddr>& path) {
  for (auto& c : table_.all())
    if (c->relay_peer == peer) {
      c->direct_path = path;
      flush_soon(*c);
    }
}

Task<void> EndpointImpl::punch_loop() {
  auto state = co_await asio::this_coro::cancellation_state;
  asio::steady_timer timer(ex);
  while (!closed) {
    punch_.tick(to_ms(now()));
    timer.expires_after(punch_.searching() ? std::chrono::milliseconds(50)
                                           : std::chrono::seconds(1));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (cancelled(state)) co_return;
  }
}

Task<void> EndpointImpl::unblock_loop() {
  auto state = co_await asio::this_coro::cancellation_state;
  for (;;) {
    bool drained = co_await sock_.drain();
    if (cancelled(state) || closed) co_return;
    if (drained) break;
    if (!sock_.blocked()) co_return;
  }
  for (auto& c : table_.all()) dirty_.push_back(c);
  flush_dirty(now());
}

void EndpointImpl::flush_soon(ConnState& c) {
  dirty_.push_back(c.shared_from_this());
  if (flush_posted_) return;
  flush_posted_ = true;
  asio::post(ex, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->flush_posted_ = false;
      self->flush_dirty(now());
    }
  });
}

void EndpointImpl::flush_dirty(Timestamp t) {
  auto list = std::move(dirty_);
  dirty_.clear();
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  for (auto& c : list) c->send_packets(t);
}

// ---- timers and closing
// -------------------------------------------------------------------------------

// The timer is moved earlier at once but never later: a wake-up before the wanted time just
// sleeps again. Moving a timer costs a system call, and the expiry moves later on most packets.
// A time that has already passed (the pacing time of packets whose sending took longer) never
// reaches the timer: the system fires such a timer inside the call that sets it, which costs
// tens of microseconds, where a queued handler costs one.
void EndpointImpl::arm(ConnState& c) {
  if (c.phase == ConnState::Phase::dead) return;
  auto& w = c.wakeup;
  Timestamp exp = c.expiry();
  w.wanted = exp;
  if (exp <= now()) {
    expire_soon(c);
    return;
  }
  if (w.running && exp >= w.armed) return;
  w.armed = exp;
  w.timer.expires_at(to_time_point(exp));
  if (!w.running) {
    w.running = true;
    spawn(tasks_, timer_loop(c.shared_from_this()));
  }
}

void EndpointImpl::expire_soon(ConnState& c) {
  due_.push_back(c.shared_from_this());
  if (due_.size() > 1) return;
  asio::post(ex, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    auto list = std::exchange(self->due_, {});
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    Timestamp t = now();
    for (auto& conn : list)
      if (conn->phase != ConnState::Phase::dead) conn->on_expiry(t);
  });
}

Task<void> EndpointImpl::timer_loop(std::shared_ptr<ConnState> c) {
  auto state = co_await asio::this_coro::cancellation_state;
  auto& w = c->wakeup;
  for (;;) {
    boost::system::error_code ec;
    co_await w.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (cancelled(state) || c->phase == ConnState::Phase::dead) break;
    if (ec == asio::error::operation_aborted) continue;
    Timestamp t = now();
    if (t < w.wanted) {
      w.armed = w.wanted;
      w.timer.expires_at(to_time_point(w.wanted));
      continue;
    }
    w.armed = kNever;
    c->on_expiry(t);
    if (c->phase == ConnState::Phase::dead) break;
    // Not armed again: the next time has passed already (and runs from the queue) or is unknown
    // until the connection sends again.
    if (w.armed == kNever) {
      if (w.wanted > now()) w.armed = w.wanted;
      w.timer.expires_at(to_time_point(w.armed));
    }
  }
  w.running = false;
}

void EndpointImpl::close(ConnState& c, std::uint64_t code, std::string_view reason) {
  c.close(code, reason, true, now());
}

void EndpointImpl::ended(ConnState& c) {
  gate_.settled(c);
  c.wakeup.timer.cancel();
  table_.remove(c);
}

void EndpointImpl::shutdown() {
  if (closed) return;
  for (auto& c : table_.all()) {
    if (c->phase < ConnState::Phase::closing) c->close(0, "the endpoint is closing", true, now());
    c->end();
  }
  closed = true;
  relays.close();
  sock_.close();
  accept_signal_.notify();
  tasks_.cancel();
}

// ---- receiving
// -----------------------------------------------------------------------------------

Task<void> EndpointImpl::recv_loop() {
  auto state = co_await asio::this_coro::cancellation_state;
  while (!closed) {
    boost::system::error_code ec;
    co_await sock_.socket().async_wait(asio::ip::udp::socket::wait_read,
                                       asio::redirect_error(asio::use_awaitable, ec));
    if (cancelled(state) || ec || closed) break;
    SocketAddr from;
    for (int burst = 0; burst < kReceiveBurst && !closed; ++burst) {
      auto got = sock_.receive(rx_buf_, from);
      if (!got) break;
      Timestamp t = now();
      for (std::size_t off = 0; off < got->size; off += got->segment) {
        std::span<const std::uint8_t> datagram(rx_buf_.data() + off,
                                               std::min(got->segment, got->size - off));
        if (auto* link = relays.by_addr(from)) {
          if (auto delivered = relays.on_message(*link, datagram, now_unix_ms())) {
            if (punch_wire::is_punch(delivered->payload))
              punch_.on_message(delivered->payload, *link->addr, delivered->id, to_ms(t));
            else
              on_datagram(delivered->payload, *link->addr, delivered->id, t);
          }
        } else if (punch_wire::is_punch(datagram)) {
          if (!relays.empty()) punch_.on_message(datagram, from, std::nullopt, to_ms(t));
        } else {
          on_datagram(datagram, from, std::nullopt, t);
        }
      }
    }
    flush_dirty(now());
  }
}

void EndpointImpl::on_datagram(std::span<const std::uint8_t> datagram, const SocketAddr& from,
                               std::optional<NodeId> relay_src, Timestamp t) {
  auto route = table_.route(datagram);
  if (!route.conn) {
    if (route.may_open) accept_initial(datagram, from, relay_src, t);
    return;
  }
  auto& c = route.conn;
  // A datagram on another path than the connection's is dropped. A connection through a relay
  // takes its peer's datagrams straight too, from wherever they come: the peer sends them so once
  // it found a direct path, and QUIC authenticates each of them.
  if (c->relay_peer) {
    if (relay_src && *relay_src != *c->relay_peer) return;
  } else if (relay_src || !same_addr(c->remote, from)) {
    return;
  }
  if (c->receive(datagram, t)) dirty_.push_back(c);
}

void EndpointImpl::accept_initial(std::span<const std::uint8_t> datagram, const SocketAddr& from,
                                  std::optional<NodeId> relay_src, Timestamp t) {
  if (closed || config.alpns.empty() || table_.size() >= kMaxConnections) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, datagram.data(), datagram.size()) != 0) return;
  auto verdict = gate_.check(hd, from, relay_src, t);
  if (verdict.kind == HandshakeGate::Verdict::Kind::retry) send_raw(from, verdict.retry, 0);
  if (verdict.kind != HandshakeGate::Verdict::Kind::admit) return;
  AcceptParams params;
  params.settings = config.incoming;
  params.local = local;
  params.remote = from;
  params.relay_peer = relay_src;
  params.original_dcid = verdict.original_dcid;
  auto c = accept_first(*this, ex, cred_.get(), params, datagram, t);
  if (!c) return;
  if (relay_src) c->direct_path = punch_.path(*relay_src);
  table_.insert(c);
  bool due = c->receive(datagram, t);
  if (c->phase == ConnState::Phase::handshake) gate_.opened(*c, handshake_source(from, relay_src));
  if (due) dirty_.push_back(c);
}

// Called from the handshake's callback: a refusal is sent with the connection's next packets.
// The node's own peers are not held to the strangers' limits: a member whose questions or ring
// links come many at once must not lose them while this node's loop is busy.
void EndpointImpl::accepted(ConnState& c) {
  gate_.settled(c);
  const bool stranger = !own_peers || !own_peers(*c.remote_id);
  if (stranger && (table_.unaccepted_strangers() >= kMaxUnaccepted ||
                   table_.unaccepted_from(*c.remote_id) >= kMaxUnacceptedPerPeer)) {
    c.pending_close = {kCloseBusy, "too many connections wait to be accepted"};
    return;
  }
  table_.push_accepted(c, stranger);
  accept_signal_.notify();
}

EndpointLoad EndpointImpl::load() const {
  return EndpointLoad{table_.size(), gate_.half_open(), table_.unaccepted()};
}

// ---- connecting and accepting
// ---------------------------------------------------------------------

Task<Result<Connection>> EndpointImpl::connect_once(NodeId id, std::string alpn,
                                                    TransportSettings settings, SocketAddr target,
                                                    std::optional<NodeId> relay_peer,
                                                    std::chrono::milliseconds handshake_limit) {
  if (target.protocol() != config.listen.protocol() && config.listen.address().is_v4())
    co_return fail("an IPv6 address cannot be reached from an IPv4 socket");
  DialParams params;
  params.id = id;
  params.alpn = std::move(alpn);
  params.settings = settings;
  params.local = local;
  params.remote = as_seen_from(config.listen, target);
  params.relay_peer = relay_peer;
  params.handshake_limit = handshake_limit;
  auto dialled = dial(*this, ex, cred_.get(), params, now());
  if (!dialled) co_return std::unexpected(dialled.error());
  auto c = *dialled;
  table_.insert(c);
  c->send_packets(now());
  while (c->phase == ConnState::Phase::handshake) co_await c->state_signal.wait();
  // A peer may close at once after the handshake (a refusal): the caller then sees its code.
  if (c->phase == ConnState::Phase::established || c->was_established) co_return Connection(c);
  if (!c->verify_error.empty()) co_return fail(c->verify_error);
  // A peer with no room for the connection now: the caller may try again later.
  const auto& info = c->close_info;
  const bool busy = info && info->by_peer && info->kind == CloseInfo::Kind::application &&
                    info->code == kCloseBusy;
  co_return fail(busy ? ErrorKind::Capacity : ErrorKind::Failed, c->close_text());
}

Task<Result<Connection>> EndpointImpl::connect(NodeAddr addr, std::string alpn,
                                               TransportSettings settings) {
  if (closed) co_return fail("the endpoint is closed");
  if (addr.direct.empty() && addr.relay_urls.empty()) {
    if (config.address_book)
      if (auto known = config.address_book->find(addr.id)) {
        addr.direct = known->direct;
        addr.relay_urls = known->relay_urls;
      }
    if (addr.direct.empty() && addr.relay_urls.empty() && config.discovery)
      if (auto heard = config.discovery->find(addr.id)) addr.direct = heard->direct;
    if (addr.direct.empty() && addr.relay_urls.empty()) addr.relay_urls = relays.urls();
  }
  struct Attempt {
    SocketAddr target;
    std::optional<NodeId> relay_peer;
    RelayClient::Link* relay = nullptr;
  };
  std::vector<Attempt> attempts;
  for (auto& d : addr.direct) attempts.push_back({d, std::nullopt, nullptr});
  for (auto& url : addr.relay_urls)
    if (auto* link = relays.by_url(url)) attempts.push_back({SocketAddr{}, addr.id, link});
  if (attempts.empty())
    co_return fail(fmt::format("no address of {} is known", addr.id.short_text()));

  // A direct path found to the node while meeting it through a relay goes before every other
  // attempt, also one found while the attempts before ran.
  Error last;
  std::optional<SocketAddr> failed_path;
  const auto short_limit = std::min(settings.idle_timeout, std::chrono::milliseconds(1500));
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    if (auto path = punch_.path(addr.id);
        path && !(failed_path && same_addr(*failed_path, *path))) {
      auto r = co_await connect_once(addr.id, alpn, settings, *path, std::nullopt, short_limit);
      if (r) co_return r;
      last = r.error();
      failed_path = path;
      if (closed) break;
    }
    auto& a = attempts[i];
    if (!a.relay && failed_path && same_addr(as_seen_from(config.listen, a.target), *failed_path))
      continue;
    bool more = i + 1 < attempts.size();
    auto limit = more ? short_limit : settings.idle_timeout;
    if (a.relay) {
      if (!a.relay->addr || a.relay->last_answer_ms == 0)
        co_await wait_relay(std::chrono::milliseconds(2000));
      if (!a.relay->addr) {
        last = Error(fmt::format("the relay {} cannot be reached", a.relay->relay.url));
        continue;
      }
      a.target = *a.relay->addr;
    }
    auto r = co_await connect_once(addr.id, alpn, settings, a.target, a.relay_peer, limit);
    if (r) co_return r;
    last = r.error();
    if (closed) break;
  }
  co_return std::unexpected(last);
}

Task<Result<Connection>> EndpointImpl::accept() {
  for (;;) {
    while (auto c = table_.pop_accepted())
      if (c->phase == ConnState::Phase::established) {
        c->open_window();
        flush_soon(*c);
        co_return Connection(c);
      }
    if (closed) co_return fail("the endpoint is closed");
    co_await accept_signal_.wait();
  }
}

}  // namespace tavrin::network::detail
