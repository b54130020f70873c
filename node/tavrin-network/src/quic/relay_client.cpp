// The endpoint's relay client: registration, the relays' messages, and datagrams through a relay.
#include "quic/relay_client.hpp"

#include <ngtcp2/ngtcp2.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <set>
#include <spdlog/spdlog.h>

#include "tasks.hpp"
#include "tavrin/common/time.hpp"

namespace tavrin::network::detail {
namespace {

// A relay that answered within this long counts as reachable.
constexpr std::int64_t kAnsweredMs = 15'000;

// Zero means no answer yet. Both times must come from the same clock: register_loop() and wait()
// compare with now_unix_ms(), so on_message() has to be given that time too.
bool answered(const RelayClient::Link& link, std::int64_t now_ms) {
  return link.last_answer_ms != 0 && now_ms - link.last_answer_ms < kAnsweredMs;
}

}  // namespace

bool same_addr(const SocketAddr& a, const SocketAddr& b) {
  // An IPv4 address and its mapped IPv6 form count as different here, so callers bring both sides
  // to one form first.
  if (a.protocol() != b.protocol() || a.port() != b.port()) return false;
  auto x = a.address(), y = b.address();
  if (x.is_v4()) return x.to_v4() == y.to_v4();
  return x.to_v6().to_bytes() == y.to_v6().to_bytes();
}

SocketAddr as_seen_from(const SocketAddr& listen, const SocketAddr& target) {
  if (listen.address().is_v6() && target.address().is_v4())
    return SocketAddr(asio::ip::make_address_v6(asio::ip::v4_mapped, target.address().to_v4()),
                      target.port());
  return target;
}

RelayClient::RelayClient(const asio::any_io_executor& ex, const std::vector<Relay>& relays)
    : ex_(ex) {
  // A relay listed twice under one URL gets one link, and the first entry wins, its token
  // included.
  std::set<std::string> seen;
  for (auto& r : relays)
    if (seen.insert(r.url).second) links_.push_back(Link{r, std::nullopt, 0, std::nullopt});
}

// Links without a resolved address never match. The list does not change after construction, so
// the returned pointer stays valid as long as the client does.
RelayClient::Link* RelayClient::by_addr(const SocketAddr& from) {
  for (auto& link : links_)
    if (link.addr && same_addr(*link.addr, from)) return &link;
  return nullptr;
}

RelayClient::Link* RelayClient::by_url(std::string_view url) {
  for (auto& link : links_)
    if (link.relay.url == url) return &link;
  return nullptr;
}

std::vector<std::string> RelayClient::urls() const {
  std::vector<std::string> out;
  for (auto& link : links_) out.push_back(link.relay.url);
  return out;
}

std::vector<SocketAddr> RelayClient::observed() const {
  std::vector<SocketAddr> out;
  for (auto& link : links_)
    if (link.observed) out.push_back(*link.observed);
  return out;
}

std::optional<relay_wire::Addressed> RelayClient::on_message(Link& link,
                                                             std::span<const std::uint8_t> m,
                                                             std::int64_t now_ms) {
  auto type = relay_wire::message_type(m);
  if (!type) return std::nullopt;
  switch (*type) {
    case relay_wire::Type::registered:
      // Only a well-formed confirmation renews the link. An observed, deliver or refused message
      // does not, so without confirmations the link stops counting as reachable after 15 s.
      if (relay_wire::read_registered(m)) link.last_answer_ms = now_ms;
      break;
    case relay_wire::Type::observed:
      if (auto seen = relay_wire::read_observed(m)) link.observed = seen->addr;
      break;
    case relay_wire::Type::deliver: return relay_wire::read_addressed(m);
    case relay_wire::Type::refused:
      spdlog::warn("relay {} refused this node: {}", link.relay.url,
                   std::string(reinterpret_cast<const char*>(m.data()) + relay_wire::kHeaderSize,
                               m.size() - relay_wire::kHeaderSize));
      break;
    default: break;
  }
  return std::nullopt;
}

bool RelayClient::send_through(const SocketAddr& relay, const NodeId& peer,
                               std::span<const std::uint8_t> packets, std::size_t segment,
                               const Send& send) {
  // A segment of 0 means one single packet. With 3000 bytes and a segment of 1200, the messages
  // carry 1200, 1200 and 600 bytes.
  std::size_t step = segment ? segment : packets.size();
  std::uint8_t buf[relay_wire::kAddressedHeaderSize + NGTCP2_MAX_UDP_PAYLOAD_SIZE + 64];
  for (std::size_t off = 0; off < packets.size(); off += step) {
    std::size_t n = std::min(step, packets.size() - off);
    // A packet too large for the buffer is skipped and the rest still go out, so true does not
    // mean that each packet was sent.
    if (n > sizeof buf - relay_wire::kAddressedHeaderSize) continue;
    relay_wire::write_addressed_header(buf, relay_wire::Type::send, peer);
    std::memcpy(buf + relay_wire::kAddressedHeaderSize, packets.data() + off, n);
    if (!send(relay, {buf, relay_wire::kAddressedHeaderSize + n})) return false;
  }
  return true;
}

// `key` is held by reference across the waits and must outlive the loop. The address is kept once
// resolved; a failed lookup is repeated in the next round.
Task<void> RelayClient::register_loop(std::size_t index, const NodeKey& key, SocketAddr listen,
                                      Send send) {
  auto state = co_await asio::this_coro::cancellation_state;
  asio::steady_timer timer(ex_);
  asio::ip::udp::resolver resolver(ex_);
  while (!closed_) {
    auto& link = links_[index];
    if (!link.addr) {
      boost::system::error_code ec;
      auto results =
          co_await resolver.async_resolve(link.relay.host(), std::to_string(link.relay.port()),
                                          asio::redirect_error(asio::use_awaitable, ec));
      // The error code swallows the cancellation, so it has to be checked for after each wait.
      if (cancelled(state)) co_return;
      if (!ec) {
        for (auto& entry : results) {
          auto ep = entry.endpoint();
          // An IPv6 socket takes either family, with IPv4 mapped by as_seen_from; an IPv4 socket
          // takes IPv4 results only.
          if (ep.protocol() == listen.protocol() || listen.address().is_v6()) {
            link.addr = as_seen_from(listen, ep);
            break;
          }
        }
      }
    }
    if (link.addr && !closed_) {
      auto msg = relay_wire::make_register(key, link.relay.address(), now_unix_ms(),
                                           link.relay.token.value_or(""));
      send(*link.addr, msg);
    }
    // The answer to the message just sent arrives during this wait, so the first round is followed
    // by a short one. close() does not wake the timer: the loop sees it only when the wait ends,
    // up to 5 s later, while cancelling ends it at once.
    timer.expires_after(answered(link, now_unix_ms()) ? std::chrono::seconds(5)
                                                      : std::chrono::milliseconds(500));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (cancelled(state)) co_return;
  }
}

Task<bool> RelayClient::wait(std::chrono::milliseconds limit) {
  if (links_.empty()) co_return true;
  auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(ex_);
  for (;;) {
    // Checked before the deadline, so even a limit of zero reports a relay that has already
    // answered. The answers come in through on_message(), so this only polls, every 50 ms or less.
    for (auto& link : links_)
      if (answered(link, now_unix_ms())) co_return true;
    if (std::chrono::steady_clock::now() >= deadline || closed_) co_return false;
    timer.expires_at(
        std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace tavrin::network::detail
