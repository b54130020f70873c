// Local-network discovery: signed announcements by UDP multicast, and the records heard.
#include "tavrin/network/discovery.hpp"

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/endian/conversion.hpp>
#include <cstring>
#include <fmt/format.h>

#include "signal.hpp"
#include "tasks.hpp"
#include "tavrin/common/encoding.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/platform/socket_handle.hpp"

namespace tavrin::network {
namespace {

// Announces this node to a multicast group in signed UDP datagrams and keeps a table of the nodes
// it hears. Two coroutines share one Impl: announce_loop sends and expires table entries, while
// listen_loop passes received datagrams to on_message. Both report table changes through push, and
// next_event takes them from that queue. The socket must be fully set up before the loops are
// spawned. Impl has no lock, so its state must not be touched from two threads at once.
constexpr std::uint8_t kMagic[4] = {'T', 'V', 'D', '1'};
// Allowed clock difference in either direction: a record stamped 59,000 ms ahead of the local
// clock passes, one stamped 61,000 ms behind it is dropped.
constexpr std::int64_t kFreshnessMs = 60'000;

void put_u16(Bytes& out, std::size_t v) {
  std::uint8_t b[2];
  boost::endian::store_little_u16(b, static_cast<std::uint16_t>(v));
  out.insert(out.end(), b, b + 2);
}
void put_u64(Bytes& out, std::uint64_t v) {
  std::uint8_t b[8];
  boost::endian::store_little_u64(b, v);
  out.insert(out.end(), b, b + 8);
}

// A bounds-checked cursor. `pos` never passes the end of `data`, so the subtraction in take()
// cannot wrap, and a failed take() leaves both `pos` and the output untouched.
struct Reader {
  std::span<const std::uint8_t> data;
  std::size_t pos = 0;
  bool take(void* out, std::size_t n) {
    if (data.size() - pos < n) return false;
    std::memcpy(out, data.data() + pos, n);
    pos += n;
    return true;
  }
  std::optional<std::size_t> u16() {
    std::uint8_t b[2];
    if (!take(b, 2)) return std::nullopt;
    return boost::endian::load_little_u16(b);
  }
};

}  // namespace

struct LocalDiscovery::Impl {
  Impl(asio::any_io_executor x, const NodeKey& k, DiscoveryConfig c)
      : ex(x), key(k), config(std::move(c)), sock(x), changed(x), tasks(x) {}

  asio::any_io_executor ex;
  NodeKey key;
  DiscoveryConfig config;
  asio::ip::udp::socket sock;
  std::vector<SocketAddr> direct;
  std::optional<std::string> user_data;
  struct Heard {
    // Local steady time of the last accepted record, used for expiry; `unix_ms` is the sender's
    // own signed stamp, used for ordering.
    DiscoveredNode node;
    std::chrono::steady_clock::time_point seen;
    std::int64_t unix_ms = 0;
  };
  std::map<NodeId, Heard> heard;
  std::deque<DiscoveryEvent> events;
  detail::Signal changed;
  bool closed = false;
  // Declared last, so destroyed first: its tasks are cancelled while the socket stands.
  TaskGroup tasks;

  // Field order must match on_message(). With a 6-byte service, one IPv4 address and no user data,
  // the fields take 4+1+6+32+8+1+7+1 = 60 bytes, and the 64-byte signature makes it 124.
  Bytes announcement() const {
    Bytes out(kMagic, kMagic + 4);
    out.push_back(static_cast<std::uint8_t>(config.service.size()));
    out.insert(out.end(), config.service.begin(), config.service.end());
    out.insert(out.end(), key.id().bytes.begin(), key.id().bytes.end());
    put_u64(out, static_cast<std::uint64_t>(now_unix_ms()));
    // Receivers reject a count above 16, so only the first 16 addresses are announced.
    std::size_t count = std::min<std::size_t>(direct.size(), 16);
    out.push_back(static_cast<std::uint8_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
      auto& a = direct[i];
      if (a.address().is_v4()) {
        out.push_back(4);
        auto b = a.address().to_v4().to_bytes();
        out.insert(out.end(), b.begin(), b.end());
      } else {
        out.push_back(6);
        auto b = a.address().to_v6().to_bytes();
        out.insert(out.end(), b.begin(), b.end());
      }
      put_u16(out, a.port());
    }
    if (user_data) {
      out.push_back(1);
      put_u16(out, user_data->size());
      out.insert(out.end(), user_data->begin(), user_data->end());
    } else {
      out.push_back(0);
    }
    // Signed last, so that the signature covers every byte before it, the magic included.
    auto sig = key.sign(out);
    out.insert(out.end(), sig.begin(), sig.end());
    return out;
  }

  void on_message(std::span<const std::uint8_t> m) {
    // The minimum length keeps the subtraction below from wrapping and guarantees that the
    // reader's start at 4 lies within the body.
    if (m.size() < 4 + 64 || std::memcmp(m.data(), kMagic, 4) != 0) return;
    auto body = m.first(m.size() - 64);
    Reader r{body, 4};
    std::uint8_t slen;
    if (!r.take(&slen, 1)) return;
    std::string service(slen, '\0');
    if (!r.take(service.data(), slen) || service != config.service) return;
    NodeId id;
    std::uint8_t ms_bytes[8];
    if (!r.take(id.bytes.data(), 32) || !r.take(ms_bytes, 8)) return;
    // Multicast loopback returns our own announcements; without this check the node would list
    // itself.
    if (id == key.id()) return;
    auto ms = static_cast<std::int64_t>(boost::endian::load_little_u64(ms_bytes));
    DiscoveredNode node{id, {}, std::nullopt};
    std::uint8_t count;
    if (!r.take(&count, 1) || count > 16) return;
    for (std::uint8_t i = 0; i < count; ++i) {
      std::uint8_t family;
      if (!r.take(&family, 1)) return;
      asio::ip::address addr;
      if (family == 4) {
        asio::ip::address_v4::bytes_type b;
        if (!r.take(b.data(), b.size())) return;
        addr = asio::ip::address_v4(b);
      } else if (family == 6) {
        asio::ip::address_v6::bytes_type b;
        if (!r.take(b.data(), b.size())) return;
        addr = asio::ip::address_v6(b);
      } else {
        return;
      }
      auto port = r.u16();
      if (!port) return;
      node.direct.emplace_back(addr, static_cast<unsigned short>(*port));
    }
    std::uint8_t has_data;
    if (!r.take(&has_data, 1)) return;
    if (has_data) {
      auto len = r.u16();
      if (!len || *len > kMaxDiscoveryUserData) return;
      std::string text(*len, '\0');
      if (!r.take(text.data(), *len)) return;
      node.user_data = std::move(text);
    }
    // Bytes left over after the last field make the whole record invalid.
    if (r.pos != body.size()) return;
    auto now_ms = now_unix_ms();
    // The cheap checks come before the signature, so verification is spent only on well-formed,
    // recent records.
    if (ms < now_ms - kFreshnessMs || ms > now_ms + kFreshnessMs) return;
    auto ided = node_id_from_bytes(id.bytes);
    if (!ided || !verify_signature(id, body, m.last(64))) return;

    auto it = heard.find(id);
    if (it != heard.end() && ms <= it->second.unix_ms) return;  // an older or replayed record
    DiscoveryEvent::Kind kind = DiscoveryEvent::Kind::found;
    if (it != heard.end()) {
      // The address lists are compared in order, so the same addresses in a different order count
      // as a change.
      bool same =
          it->second.node.direct == node.direct && it->second.node.user_data == node.user_data;
      // An unchanged record still restarts the expiry time, without an event. A repeated stamp has
      // already returned above, so a replay cannot keep a node listed.
      it->second.seen = std::chrono::steady_clock::now();
      it->second.unix_ms = ms;
      if (same) return;
      kind = DiscoveryEvent::Kind::changed;
    }
    heard[id] = Heard{node, std::chrono::steady_clock::now(), ms};
    push(DiscoveryEvent{kind, node});
  }

  // With 1024 events waiting, the oldest is dropped without telling the reader; nodes() still
  // gives the current table.
  void push(DiscoveryEvent e) {
    if (events.size() >= 1024) events.pop_front();
    events.push_back(std::move(e));
    changed.notify();
  }

  void send_now() {
    if (closed) return;
    auto msg = announcement();
    boost::system::error_code ec;
    // A send error is ignored: announcements are repeated, and the next round tries again.
    sock.send_to(asio::buffer(msg), asio::ip::udp::endpoint(config.group, config.port), 0, ec);
  }

  Task<void> announce_loop() {
    auto state = co_await asio::this_coro::cancellation_state;
    asio::steady_timer timer(ex);
    while (!closed) {
      send_now();
      // Forget the nodes not heard for three intervals.
      auto now = std::chrono::steady_clock::now();
      for (auto it = heard.begin(); it != heard.end();) {
        // Checked once per round, so removal can lag: with a 10 s interval a node goes at the
        // first round more than 30 s after it was last heard.
        if (now - it->second.seen > 3 * config.interval) {
          // The event copies the node, so it must be pushed before the entry is erased.
          push(DiscoveryEvent{DiscoveryEvent::Kind::lost, it->second.node});
          it = heard.erase(it);
        } else {
          ++it;
        }
      }
      timer.expires_after(config.interval);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (detail::cancelled(state)) co_return;
    }
  }

  Task<void> listen_loop() {
    auto state = co_await asio::this_coro::cancellation_state;
    // Without user data an announcement takes at most 4+1+255+32+8+1+16*19+1+2+64 = 672 bytes,
    // counting the 2-byte text length, which leaves 1376 for the text.
    std::vector<std::uint8_t> buf(2048);
    while (!closed) {
      asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      auto n = co_await sock.async_receive_from(asio::buffer(buf), from,
                                                asio::redirect_error(asio::use_awaitable, ec));
      // Cancellation is tested first, so a cancelled loop leaves without reading `closed` from the
      // Impl.
      if (detail::cancelled(state) || closed) break;
      if (ec) continue;
      on_message({buf.data(), n});
    }
  }
};

Result<std::shared_ptr<LocalDiscovery>> LocalDiscovery::start(asio::any_io_executor executor,
                                                              const NodeKey& key,
                                                              DiscoveryConfig config) {
  auto impl = std::make_shared<Impl>(executor, key, std::move(config));
  auto& c = impl->config;
  boost::system::error_code ec;
  impl->sock.open(asio::ip::udp::v4(), ec);
  if (!ec) platform::keep_from_children(impl->sock.native_handle());
  // Must be set before bind(), as it lets several processes on one machine share the discovery
  // port.
  if (!ec) impl->sock.set_option(asio::ip::udp::socket::reuse_address(true), ec);
  if (!ec) impl->sock.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), c.port), ec);
  if (!ec) impl->sock.set_option(asio::ip::multicast::join_group(c.group, c.interface_addr), ec);
  // Lets nodes on the same machine hear each other.
  if (!ec) impl->sock.set_option(asio::ip::multicast::enable_loopback(true), ec);
  if (!ec && !c.interface_addr.is_unspecified())
    impl->sock.set_option(asio::ip::multicast::outbound_interface(c.interface_addr), ec);
  if (ec) return fail(fmt::format("mDNS: {}", ec.message()));
  detail::spawn(impl->tasks, impl->listen_loop());
  detail::spawn(impl->tasks, impl->announce_loop());
  return std::shared_ptr<LocalDiscovery>(new LocalDiscovery(std::move(impl)));
}

LocalDiscovery::~LocalDiscovery() { close(); }

void LocalDiscovery::set_direct_addresses(std::vector<SocketAddr> addresses) {
  impl_->direct = std::move(addresses);
  impl_->send_now();
}

Result<void> LocalDiscovery::set_user_data(std::optional<std::string> text) {
  // Receivers apply the same limit and would discard the whole announcement. On refusal the
  // previous text stays in place.
  if (text && text->size() > kMaxDiscoveryUserData)
    return fail(fmt::format("the discovery text takes at most {} bytes", kMaxDiscoveryUserData));
  impl_->user_data = std::move(text);
  impl_->send_now();
  return {};
}

std::optional<std::string> LocalDiscovery::user_data() const { return impl_->user_data; }

std::vector<DiscoveredNode> LocalDiscovery::nodes() const {
  std::vector<DiscoveredNode> out;
  for (auto& [id, h] : impl_->heard) out.push_back(h.node);
  return out;
}

std::optional<DiscoveredNode> LocalDiscovery::find(const NodeId& id) const {
  auto it = impl_->heard.find(id);
  if (it == impl_->heard.end()) return std::nullopt;
  return it->second.node;
}

Task<Result<DiscoveryEvent>> LocalDiscovery::next_event() {
  // The coroutine holds its own reference, so the Impl outlives the LocalDiscovery while a reader
  // waits.
  auto impl = impl_;
  for (;;) {
    // The queue is looked at before `closed`, so events queued before closing are still delivered.
    if (!impl->events.empty()) {
      auto e = std::move(impl->events.front());
      impl->events.pop_front();
      co_return e;
    }
    if (impl->closed) co_return fail("the discovery is closed");
    co_await impl->changed.wait();
  }
}

void LocalDiscovery::close() {
  if (impl_->closed) return;
  // Set before the notify below, so that a woken reader finds the discovery closed and returns a
  // failure instead of waiting again.
  impl_->closed = true;
  boost::system::error_code ec;
  impl_->sock.close(ec);
  impl_->changed.notify();
  impl_->tasks.cancel();
}

}  // namespace tavrin::network
