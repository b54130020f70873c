// The search for direct paths past the routers in front of two peers.
#include "quic/punch.hpp"

#include <algorithm>
#include <spdlog/spdlog.h>

#include "quic/relay_client.hpp"

namespace tavrin::network::detail {
namespace {

// Keeps one entry of state for each known peer. Relay traffic or a call creates the entry, a
// search sends calls and pings, and a pong that matches a stored ping sets the path. tick() does
// the resends and timeouts, so it has to run regularly while a search runs or a path is held. Path
// addresses are stored and compared in their plain() form and turned into the socket's form with
// as_seen_from only when handed out.
constexpr std::size_t kMaxPeers = 1024;
constexpr std::size_t kMaxPings = 64;      // unanswered pings kept for one peer
constexpr std::size_t kMaxPingedFrom = 4;  // addresses a peer's pings came from
constexpr std::size_t kMaxSeenAt = 4;      // our outside addresses that peers told us

// An IPv4 address mapped into IPv6 as the IPv4 address: how addresses are kept and compared.
SocketAddr plain(const SocketAddr& a) {
  // An IPv6 socket reports an IPv4 sender in mapped form; without this, one address could be kept
  // as two and a pong would not match its ping.
  auto ip = a.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    return SocketAddr(asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()), a.port());
  return a;
}

// Puts `a` first in `list` (moving it there when it is in already), keeping at most `cap`.
void put_first(std::vector<SocketAddr>& list, const SocketAddr& a, std::size_t cap) {
  // Erasing before inserting keeps an address in the list once. `a` must not refer to an element
  // of `list`, since the erase would invalidate it.
  std::erase_if(list, [&](const SocketAddr& x) { return same_addr(x, a); });
  list.insert(list.begin(), a);
  if (list.size() > cap) list.resize(cap);
}

void add_new(std::vector<SocketAddr>& list, const SocketAddr& a) {
  for (const auto& x : list)
    if (same_addr(x, a)) return;
  list.push_back(a);
}

}  // namespace

bool usable_path_address(const SocketAddr& addr) {
  // The tests need the plain form: a mapped IPv4 loopback address is not the IPv6 loopback and
  // would pass.
  const auto ip = plain(addr).address();
  if (addr.port() == 0 || ip.is_unspecified() || ip.is_loopback() || ip.is_multicast())
    return false;
  if (ip.is_v6() && ip.to_v6().is_link_local()) return false;
  return true;
}

Puncher::Puncher(NodeKey key, SocketAddr listen, Hooks hooks, PunchTimes times)
    : key_(std::move(key)), listen_(listen), hooks_(std::move(hooks)), times_(times) {}

// A peer known only from its calls has no used_ms and so is not active, however recent the call.
bool Puncher::active(const Peer& p, std::int64_t now_ms) const {
  return p.used_ms && now_ms - *p.used_ms < times_.idle_ms;
}

bool Puncher::searching() const {
  return std::any_of(peers_.begin(), peers_.end(),
                     [](const auto& e) { return e.second.searching_since.has_value(); });
}

std::optional<SocketAddr> Puncher::path(const NodeId& peer) const {
  auto it = peers_.find(peer);
  if (it == peers_.end() || !it->second.path) return std::nullopt;
  return as_seen_from(listen_, *it->second.path);
}

Puncher::Peer* Puncher::find(const NodeId& id) {
  auto it = peers_.find(id);
  return it == peers_.end() ? nullptr : &it->second;
}

// Gives null when the table stays full after tick(). Call it only when find() gave nothing,
// because it resets the contact times. The map keeps the returned pointer valid when other peers
// are added.
Puncher::Peer* Puncher::add(const NodeId& id, std::int64_t now_ms) {
  if (peers_.size() >= kMaxPeers) {
    tick(now_ms);  // forgets the idle ones
    if (peers_.size() >= kMaxPeers) return nullptr;
  }
  auto& p = peers_[id];
  p.first_contact_ms = p.seen_ms = now_ms;
  return &p;
}

std::vector<SocketAddr> Puncher::own_addresses() const {
  std::vector<SocketAddr> out;
  auto consider = [&](const SocketAddr& a) {
    if (usable_path_address(a) && out.size() < punch_wire::kMaxAddresses) add_new(out, plain(a));
  };
  // The addresses peers saw go first, so the limit of 8 cuts the hook's addresses before these.
  for (const auto& a : seen_at_) consider(a);
  if (hooks_.own_addresses)
    for (const auto& a : hooks_.own_addresses()) consider(a);
  return out;
}

void Puncher::traffic(const NodeId& peer, const SocketAddr& relay, std::int64_t now_ms) {
  Peer* p = find(peer);
  if (!p && !(p = add(peer, now_ms))) return;
  p->used_ms = p->seen_ms = now_ms;
  p->relay = relay;
  // A known path, a running search or a wait after a failed one holds back a new search, so this
  // may run for every datagram.
  if (!p->path && !p->searching_since && now_ms >= p->next_search_ms)
    start_search(peer, *p, now_ms);
}

void Puncher::used(const NodeId& peer, std::int64_t now_ms) {
  if (Peer* p = find(peer)) p->used_ms = p->seen_ms = now_ms;
}

void Puncher::start_search(const NodeId& id, Peer& p, std::int64_t now_ms) {
  // With no address on either side (both on one computer's loopback, say) there is nothing to
  // ping and nothing to offer: the relay it is, until the next try.
  if (own_addresses().empty() && p.offered.empty() && p.pinged_from.empty()) {
    p.next_search_ms = now_ms + times_.retry_ms;
    return;
  }
  p.searching_since = now_ms;
  call(id, p, false, now_ms);
  ping_all(id, p, now_ms);
}

void Puncher::end_search(Peer& p, bool found, std::int64_t now_ms) {
  p.searching_since.reset();
  if (found) {
    p.failures = 0;
    p.next_search_ms = 0;
    return;
  }
  ++p.failures;
  // With the default times the waits are 30, 60, 120, 240 and 480 s, then 600 s from the sixth
  // failure on (30 s << 5 is 960 s, cut to the maximum). The bound of 20 keeps the shift in range
  // however many failures add up.
  const int doublings = std::min(p.failures - 1, 20);
  p.next_search_ms = now_ms + std::min(times_.retry_ms << doublings, times_.retry_max_ms);
}

void Puncher::call(const NodeId& id, Peer& p, bool answer, std::int64_t now_ms) {
  if (!p.relay) return;
  punch_wire::Message m;
  m.type = punch_wire::Type::call;
  m.to = id;
  m.exchange = punch_wire::new_exchange_id();
  m.answer = answer;
  m.addresses = own_addresses();
  hooks_.send_relayed(*p.relay, id, punch_wire::make(key_, m));
  p.called_ms = now_ms;
}

void Puncher::ping(const NodeId& id, Peer& p, const SocketAddr& to, std::int64_t now_ms) {
  const SocketAddr target = plain(to);
  if (!usable_path_address(target)) return;
  if (listen_.address().is_v4() && !target.address().is_v4()) return;
  punch_wire::Message m;
  m.type = punch_wire::Type::ping;
  m.to = id;
  m.exchange = punch_wire::new_exchange_id();
  // Stored before it is sent, since on_pong accepts only a pong whose exchange id and source both
  // match an entry. Beyond 64 entries the oldest goes, and a late pong to it no longer counts.
  p.pings.push_back(Ping{m.exchange, target, now_ms});
  if (p.pings.size() > kMaxPings) p.pings.erase(p.pings.begin());
  hooks_.send_direct(as_seen_from(listen_, target), punch_wire::make(key_, m));
}

void Puncher::ping_all(const NodeId& id, Peer& p, std::int64_t now_ms) {
  // An address that was both offered and seen as a ping's source is pinged once. With 8 offered
  // and 4 seen addresses, a round is 12 pings at most.
  std::vector<SocketAddr> targets;
  for (const auto& a : p.offered) add_new(targets, a);
  for (const auto& a : p.pinged_from) add_new(targets, a);
  for (const auto& a : targets) ping(id, p, a, now_ms);
  p.pinged_ms = now_ms;
}

void Puncher::on_message(std::span<const std::uint8_t> datagram, const SocketAddr& from,
                         const std::optional<NodeId>& relay_src, std::int64_t now_ms) {
  auto m = punch_wire::read(datagram);
  // read() has checked the signature, so m->from is the signer; the next line also wants the
  // relay's named source to agree with it.
  if (!m || m->to != key_.id() || m->from == key_.id()) return;
  if (relay_src && *relay_src != m->from) return;
  const SocketAddr src = plain(from);
  switch (m->type) {
    case punch_wire::Type::call: {
      if (!relay_src) return;  // calls come through the relay that vouches for the sender
      Peer* p = find(m->from);
      if (!p && !(p = add(m->from, now_ms))) return;
      p->relay = from;
      p->seen_ms = now_ms;
      // A new call replaces the earlier offer instead of adding to it, so addresses the peer no
      // longer offers drop out.
      p->offered.clear();
      for (const auto& a : m->addresses)
        if (usable_path_address(a)) add_new(p->offered, plain(a));
      // Only a peer that our own connection talks to is pinged: a call alone makes us send
      // nothing but this answer's worth.
      if (!active(*p, now_ms)) return;
      if (!m->answer) call(m->from, *p, true, now_ms);
      // Set here and not through start_search(), which would send another call. This also cuts
      // short a wait after a failed search, as the peer is searching now.
      if (!p->path && !p->searching_since) p->searching_since = now_ms;
      ping_all(m->from, *p, now_ms);
      return;
    }
    case punch_wire::Type::ping: {
      if (relay_src) return;
      Peer* p = find(m->from);
      if (!p) return;  // pings are answered for the peers we meet through a relay only
      punch_wire::Message pong;
      pong.type = punch_wire::Type::pong;
      pong.to = m->from;
      pong.exchange = m->exchange;
      pong.addresses.push_back(src);
      hooks_.send_direct(from, punch_wire::make(key_, pong));
      put_first(p->pinged_from, src, kMaxPingedFrom);
      // Our own ping through the opening its ping just made in our router, unless it is our path.
      if (!p->path || !same_addr(*p->path, src)) ping(m->from, *p, src, now_ms);
      return;
    }
    case punch_wire::Type::pong: {
      if (relay_src) return;
      if (Peer* p = find(m->from)) on_pong(m->from, *p, *m, src, now_ms);
      return;
    }
  }
}

void Puncher::on_pong(const NodeId& id, Peer& p, const punch_wire::Message& m,
                      const SocketAddr& from, std::int64_t now_ms) {
  auto it = std::find_if(p.pings.begin(), p.pings.end(), [&](const Ping& ping) {
    return ping.exchange == m.exchange && same_addr(ping.to, from);
  });
  if (it == p.pings.end()) return;
  // A ping counts once: a repeated pong finds no entry and cannot prolong the path.
  p.pings.erase(it);
  p.confirmed_ms = now_ms;
  if (!m.addresses.empty() && usable_path_address(m.addresses.front()))
    put_first(seen_at_, plain(m.addresses.front()), kMaxSeenAt);
  if (p.path && same_addr(*p.path, from)) return;
  p.path = from;
  end_search(p, true, now_ms);
  // Otherwise pongs still on their way from the peer's other addresses would move the path again.
  p.pings.clear();
  spdlog::info(
      "endpoint: {} answers directly at {} ({} ms after its first datagram through the relay): its "
      "connections leave the relay",
      id.short_text(), socket_addr_text(from), now_ms - p.first_contact_ms);
  hooks_.path_changed(id, as_seen_from(listen_, from));
}

void Puncher::tick(std::int64_t now_ms) {
  for (auto it = peers_.begin(); it != peers_.end();) {
    const NodeId& id = it->first;
    Peer& p = it->second;
    std::erase_if(p.pings,
                  [&](const Ping& ping) { return now_ms - ping.sent_ms >= times_.silent_ms; });
    if (p.searching_since) {
      if (now_ms - *p.searching_since >= times_.search_ms) {
        end_search(p, false, now_ms);
        spdlog::info(
            "endpoint: no direct path to {} answered: its connections stay on the relay (the next "
            "try in {} s)",
            id.short_text(), (p.next_search_ms - now_ms) / 1000);
      } else {
        if (now_ms - p.pinged_ms >= times_.ping_every_ms) ping_all(id, p, now_ms);
        if (now_ms - p.called_ms >= times_.call_again_ms) call(id, p, false, now_ms);
      }
    }
    if (p.path) {
      if (now_ms - p.confirmed_ms >= times_.silent_ms) {
        spdlog::info(
            "endpoint: the direct path to {} at {} fell silent: its connections go back "
            "to the relay",
            id.short_text(), socket_addr_text(*p.path));
        p.path.reset();
        // The time logged for the next path then counts from this loss, and the zero below lets
        // the next relay traffic search at once.
        p.first_contact_ms = now_ms;
        p.next_search_ms = 0;
        hooks_.path_changed(id, std::nullopt);
      } else if (active(p, now_ms) && now_ms - p.pinged_ms >= times_.keep_alive_ms) {
        // Without our own traffic for idle_ms these pings stop, so an unused path gets no more
        // pongs, falls silent and is dropped above.
        ping(id, p, *p.path, now_ms);
        p.pinged_ms = now_ms;
      }
    }
    // An idle peer is still kept until next_search_ms, because the entry holds its failure count:
    // forgetting it early would allow a search at once and restart the waits at 30 s.
    const bool idle = now_ms - p.seen_ms >= times_.idle_ms;
    if (!p.path && !p.searching_since && idle && now_ms >= p.next_search_ms)
      it = peers_.erase(it);
    else
      ++it;
  }
}

}  // namespace tavrin::network::detail
