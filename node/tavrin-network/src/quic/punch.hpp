#pragma once
// The endpoint's search for direct paths to the peers it reaches through a relay. Two devices
// behind routers of their own cannot dial each other: each router lets in only what answers
// something sent out. Once a connection through the relay carries traffic, each side sends the
// other through the relay its addresses (its interfaces' and the outside address that relays and
// peers saw it at) in a call, and pings every address of the other's at once: the pings that go
// out open each router for the other's, and the first ping answered with a pong is a direct path.
// From then on every connection with that peer sends straight to it; the relay stays its
// fallback, taken back when the path falls silent. Where no ping is answered (a router that gives
// each destination another outside port), the connections stay on the relay, and the search is
// tried again later, less and less often.
//
// The steps take the time (milliseconds on a steady clock) and send through the hooks; they run
// on the endpoint's thread.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "quic/punch_wire.hpp"
#include "tavrin/network/endpoint.hpp"

namespace tavrin::network::detail {

struct PunchTimes {
  std::int64_t ping_every_ms = 200;   // during a search, to every address of the peer
  std::int64_t call_again_ms = 1000;  // during a search, in case a call was lost
  std::int64_t search_ms = 5000;      // a search that got no pong in this long has failed
  std::int64_t keep_alive_ms = 4000;  // a path in use is pinged this often
  std::int64_t silent_ms = 13000;     // a path without a pong this long is given up
  std::int64_t idle_ms = 30000;       // a peer without traffic this long is left alone
  std::int64_t retry_ms = 30000;      // the first wait after a failed search; doubled each time
  std::int64_t retry_max_ms = 600000;
};

class Puncher {
 public:
  struct Hooks {
    // A datagram straight to an address (as the endpoint's socket reaches it).
    std::function<void(const SocketAddr& to, std::span<const std::uint8_t> data)> send_direct;
    // A datagram to a peer through the relay at `relay`.
    std::function<void(const SocketAddr& relay, const NodeId& peer,
                       std::span<const std::uint8_t> data)>
        send_relayed;
    // This side's addresses: its interfaces' and the outside ones its relays saw.
    std::function<std::vector<SocketAddr>()> own_addresses;
    // A direct path to the peer was found (the address) or lost (none).
    std::function<void(const NodeId& peer, const std::optional<SocketAddr>& path)> path_changed;
  };

  Puncher(NodeKey key, SocketAddr listen, Hooks hooks, PunchTimes times = {});

  // A connection with `peer` that goes through the relay at `relay` sent a datagram (straight to
  // the peer when a path is known): a search starts when none is known and none is due later.
  void traffic(const NodeId& peer, const SocketAddr& relay, std::int64_t now_ms);
  // A connection with `peer` straight to it sent a datagram: a path in use is kept alive.
  void used(const NodeId& peer, std::int64_t now_ms);
  // One of the messages (punch_wire::is_punch holds) from `from`; `relay_src` is the node a relay
  // says it comes from, none when it came straight.
  void on_message(std::span<const std::uint8_t> datagram, const SocketAddr& from,
                  const std::optional<NodeId>& relay_src, std::int64_t now_ms);
  // The retries, keep-alives and give-ups due by now.
  void tick(std::int64_t now_ms);

  std::optional<SocketAddr> path(const NodeId& peer) const;
  // Whether a search runs: it needs ticks every few tens of milliseconds, paths every second.
  bool searching() const;
  // The outside addresses that peers saw this side at (from their pongs), the latest first.
  const std::vector<SocketAddr>& seen_at() const { return seen_at_; }

 private:
  struct Ping {
    punch_wire::ExchangeId exchange;
    SocketAddr to;
    std::int64_t sent_ms = 0;
  };
  struct Peer {
    std::optional<SocketAddr> relay;      // where its calls go
    std::vector<SocketAddr> offered;      // the addresses it called with
    std::vector<SocketAddr> pinged_from;  // where its pings came from
    std::optional<SocketAddr> path;
    std::int64_t confirmed_ms = 0;  // the path's last pong
    std::int64_t first_contact_ms = 0;
    std::optional<std::int64_t> used_ms;  // our last traffic with it
    std::int64_t seen_ms = 0;             // our last traffic or its last call
    std::optional<std::int64_t> searching_since;
    std::int64_t pinged_ms = 0;
    std::int64_t called_ms = 0;
    std::int64_t next_search_ms = 0;
    int failures = 0;
    std::vector<Ping> pings;
  };

  bool active(const Peer& p, std::int64_t now_ms) const;
  void start_search(const NodeId& id, Peer& p, std::int64_t now_ms);
  void end_search(Peer& p, bool found, std::int64_t now_ms);
  void call(const NodeId& id, Peer& p, bool answer, std::int64_t now_ms);
  void ping(const NodeId& id, Peer& p, const SocketAddr& to, std::int64_t now_ms);
  void ping_all(const NodeId& id, Peer& p, std::int64_t now_ms);
  void on_pong(const NodeId& id, Peer& p, const punch_wire::Message& m, const SocketAddr& from,
               std::int64_t now_ms);
  std::vector<SocketAddr> own_addresses() const;
  Peer* find(const NodeId& id);
  Peer* add(const NodeId& id, std::int64_t now_ms);

  NodeKey key_;
  SocketAddr listen_;
  Hooks hooks_;
  PunchTimes times_;
  std::map<NodeId, Peer> peers_;
  std::vector<SocketAddr> seen_at_;
};

// Whether an address can be a direct path to another device: not a loopback, unspecified,
// multicast or IPv6 link-local address, and a port.
bool usable_path_address(const SocketAddr& addr);

}  // namespace tavrin::network::detail
