// Members' endpoint addresses.
#include "tavrin/service/gossip/addresses.hpp"

#include "tavrin/device/cluster_records.hpp"

namespace tavrin::service::gossip {

// The relay text comes from the member itself, so one that does not parse is no error: it falls
// back to the cluster's relays just as an empty one does. With no cluster relays either, the
// address holds the direct addresses alone.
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

Result<std::vector<network::Relay>> stored_relays(const device::StateStore& store) {
  auto lines = device::read_relays(store);
  if (!lines) return std::unexpected(lines.error());
  std::vector<network::Relay> relays;
  // One unreadable line gives up the whole list, so a caller never gets a shortened one; an empty
  // list in the store is a success with no relays.
  for (const auto& line : *lines) {
    auto relay = network::parse_relay_address(line);
    if (!relay) return std::unexpected(relay.error());
    relays.push_back(std::move(*relay));
  }
  return relays;
}

Result<std::shared_ptr<network::LocalDiscovery>> discovery_config(
    network::asio::any_io_executor executor, const network::NodeKey& key) {
  network::DiscoveryConfig config;
  config.service = "tavrin";
  auto discovery = network::LocalDiscovery::start(std::move(executor), key, config);
  if (!discovery) {
    const std::string& cause = discovery.error().message;
    // The prefix is added only when the cause does not begin with it: "no socket" becomes "mDNS:
    // no socket", while "mDNS: no socket" stays as it is.
    return fail(cause.rfind("mDNS: ", 0) == 0 ? cause : "mDNS: " + cause);
  }
  return *discovery;
}

}  // namespace tavrin::service::gossip
