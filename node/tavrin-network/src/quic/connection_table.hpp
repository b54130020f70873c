#pragma once
// The endpoint's connections: all of them, by connection id (to route datagrams), and the
// accepted ones that accept() has not taken yet.
#include <deque>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "quic/connection.hpp"

namespace tavrin::network::detail {

// Established incoming connections of strangers that wait for accept(), in all and from one peer:
// beyond, they are closed (a peer's node id costs nothing, so the total matters most). The node's
// own peers (the members of its cluster) open a connection per question and per ring link, many
// at once when many questions come together: theirs are not counted against these, only against
// the endpoint's bound on connections.
inline constexpr std::size_t kMaxUnaccepted = 128;
inline constexpr std::size_t kMaxUnacceptedPerPeer = 8;

class ConnectionTable {
 public:
  struct Route {
    std::shared_ptr<ConnState> conn;  // the connection the datagram belongs to
    bool may_open = false;            // none: a long-header packet, which may open one
  };
  // Where a datagram goes; neither for one that does not read as QUIC.
  Route route(std::span<const std::uint8_t> datagram) const;

  void insert(std::shared_ptr<ConnState> c) { conns_.insert(std::move(c)); }
  void add_cid(ConnState& c, const std::string& key) { by_cid_[key] = c.shared_from_this(); }
  void remove_cid(const std::string& key) { by_cid_.erase(key); }
  // Forgets an ended connection (its ids are already gone).
  void remove(ConnState& c);

  // `stranger`: counted against the strangers' limits while it waits.
  void push_accepted(ConnState& c, bool stranger) {
    accepted_.push_back({c.shared_from_this(), stranger});
  }
  std::shared_ptr<ConnState> pop_accepted();
  // Connections waiting for accept(): all, the strangers', and those of one stranger.
  std::size_t unaccepted() const { return accepted_.size(); }
  std::size_t unaccepted_strangers() const;
  std::size_t unaccepted_from(const NodeId& peer) const;

  std::size_t size() const { return conns_.size(); }
  std::vector<std::shared_ptr<ConnState>> all() const { return {conns_.begin(), conns_.end()}; }

 private:
  std::unordered_map<std::string, std::shared_ptr<ConnState>> by_cid_;
  std::set<std::shared_ptr<ConnState>> conns_;
  struct Waiting {
    std::shared_ptr<ConnState> conn;
    bool stranger = true;
  };
  std::deque<Waiting> accepted_;
};

}  // namespace tavrin::network::detail
