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

// Established incoming connections that wait for accept(), in all and from one peer: beyond,
// they are closed (a peer's node id costs nothing, so the total matters most).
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

  void push_accepted(ConnState& c) { accepted_.push_back(c.shared_from_this()); }
  std::shared_ptr<ConnState> pop_accepted();
  // Connections waiting for accept(): all, and those of one peer.
  std::size_t unaccepted() const { return accepted_.size(); }
  std::size_t unaccepted_from(const NodeId& peer) const;

  std::size_t size() const { return conns_.size(); }
  std::vector<std::shared_ptr<ConnState>> all() const { return {conns_.begin(), conns_.end()}; }

 private:
  std::unordered_map<std::string, std::shared_ptr<ConnState>> by_cid_;
  std::set<std::shared_ptr<ConnState>> conns_;
  std::deque<std::shared_ptr<ConnState>> accepted_;
};

}  // namespace tavrin::network::detail
