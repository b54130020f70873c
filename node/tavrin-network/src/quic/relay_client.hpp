#pragma once
// The endpoint's relay client: it registers with each relay of the cluster (every 5 s, every
// 0.5 s until one answers) and carries datagrams to and from nodes behind a relay in "send" and
// "deliver" messages.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "tavrin/network/endpoint.hpp"
#include "tavrin/network/relay_wire.hpp"

namespace tavrin::network::detail {

class RelayClient {
 public:
  struct Link {
    Relay relay;
    std::optional<SocketAddr> addr;  // once resolved
    std::int64_t last_answer_ms = 0;
    std::optional<SocketAddr> observed;  // this node's address as the relay sees it
  };
  // Sends one datagram to a relay; false when the socket is full.
  using Send = std::function<bool(const SocketAddr& to, std::span<const std::uint8_t> data)>;

  RelayClient(const asio::any_io_executor& ex, const std::vector<Relay>& relays);

  bool empty() const { return links_.empty(); }
  std::size_t size() const { return links_.size(); }
  Link* by_addr(const SocketAddr& from);
  Link* by_url(std::string_view url);
  std::vector<std::string> urls() const;
  // This node's addresses as the relays see them.
  std::vector<SocketAddr> observed() const;

  // A message from a relay at the time `now_ms`; a datagram it delivers from a node comes back.
  std::optional<relay_wire::Addressed> on_message(Link& link, std::span<const std::uint8_t> message,
                                                  std::int64_t now_ms);
  // Sends packets (one, or a run of `segment`-byte ones) to `peer` through the relay at `relay`,
  // one "send" message each.
  static bool send_through(const SocketAddr& relay, const NodeId& peer,
                           std::span<const std::uint8_t> packets, std::size_t segment,
                           const Send& send);

  // The loop of one relay: resolves its address (as `listen`'s family reaches it), then registers.
  // Ends when cancelled.
  Task<void> register_loop(std::size_t index, const NodeKey& key, SocketAddr listen, Send send);
  // Waits until one relay answered, at most `limit`; true when one did (at once when none is set).
  Task<bool> wait(std::chrono::milliseconds limit);
  void close() { closed_ = true; }

 private:
  asio::any_io_executor ex_;
  std::vector<Link> links_;
  bool closed_ = false;
};

// The same socket address, whatever the scope of an IPv6 one.
bool same_addr(const SocketAddr& a, const SocketAddr& b);
// The address as an IPv6 socket reaches it (an IPv4 address mapped into IPv6).
SocketAddr as_seen_from(const SocketAddr& listen, const SocketAddr& target);

}  // namespace tavrin::network::detail
