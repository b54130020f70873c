// The endpoint's table of connections.
#include "quic/connection_table.hpp"

#include <algorithm>

namespace tavrin::network::detail {

ConnectionTable::Route ConnectionTable::route(std::span<const std::uint8_t> datagram) const {
  ngtcp2_version_cid vc;
  // A short header does not carry the length of its connection id, so the decoder has to be told
  // kCidLen.
  if (ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), kCidLen) != 0) return {};
  auto it = by_cid_.find(cid_key(vc.dcid, vc.dcidlen));
  // The top bit marks a long header: 0xc3 & 0x80 is nonzero and may open a connection, 0x43 & 0x80
  // is 0 and the datagram is dropped.
  if (it == by_cid_.end()) return Route{nullptr, (datagram[0] & 0x80) != 0};
  return Route{it->second, false};
}

void ConnectionTable::remove(ConnState& c) {
  // Holds the connection while its entries go, and serves as the key for both removals.
  auto keep = c.shared_from_this();
  conns_.erase(keep);
  std::erase_if(accepted_, [&](const Waiting& w) { return w.conn == keep; });
}

std::shared_ptr<ConnState> ConnectionTable::pop_accepted() {
  if (accepted_.empty()) return nullptr;
  auto c = std::move(accepted_.front().conn);
  accepted_.pop_front();
  return c;
}

std::size_t ConnectionTable::unaccepted_strangers() const {
  return static_cast<std::size_t>(std::count_if(accepted_.begin(), accepted_.end(),
                                                [](const Waiting& w) { return w.stranger; }));
}

std::size_t ConnectionTable::unaccepted_from(const NodeId& peer) const {
  // Own peers' entries are skipped even when the id matches.
  return static_cast<std::size_t>(
      std::count_if(accepted_.begin(), accepted_.end(),
                    [&](const Waiting& w) { return w.stranger && w.conn->remote_id == peer; }));
}

}  // namespace tavrin::network::detail
