// Members' endpoint addresses.
#include "tavrin/service/gossip/addresses.hpp"

namespace tavrin::service::gossip {

network::NodeAddr member_node_addr(const NodeId& id, const std::vector<network::SocketAddr>& direct,
                                   const std::string& relay_text,
                                   const std::vector<network::Relay>& cluster_relays) {
  network::NodeAddr addr{id, direct, {}};
  if (auto own = network::parse_relay_address(relay_text); !relay_text.empty() && own) {
    addr.relay_urls.push_back(own->url);
  } else {
    for (const auto& r : cluster_relays) addr.relay_urls.push_back(r.url);
  }
  return addr;
}

std::vector<network::SocketAddr> socket_addrs_of(const std::vector<std::string>& texts) {
  std::vector<network::SocketAddr> out;
  for (const auto& text : texts)
    if (auto addr = network::parse_socket_addr(text)) out.push_back(*addr);
  return out;
}

}  // namespace tavrin::service::gossip
