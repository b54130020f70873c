#pragma once
// Local-network discovery: announces this node (its id, direct addresses and one user-data text)
// by UDP multicast and hears the others that announce the same service. Records are signed with
// the node key; one that is not heard again for three intervals is gone.
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/network/endpoint.hpp"

namespace tavrin::network {

inline constexpr std::size_t kMaxDiscoveryUserData = 512;

struct DiscoveredNode {
  NodeId id;
  std::vector<SocketAddr> direct;
  std::optional<std::string> user_data;
};

struct DiscoveryEvent {
  enum class Kind { found, changed, lost };
  Kind kind = Kind::found;
  DiscoveredNode node;
};

struct DiscoveryConfig {
  std::string service = "tavrin";
  asio::ip::address_v4 group = asio::ip::make_address_v4("239.255.42.99");
  unsigned short port = 7841;
  // The interface (by its IPv4 address) to announce on; unspecified: the system's default.
  asio::ip::address_v4 interface_addr{};
  std::chrono::milliseconds interval{2000};
};

class LocalDiscovery {
 public:
  // Failures read "mDNS: " and the cause.
  static Result<std::shared_ptr<LocalDiscovery>> start(asio::any_io_executor executor,
                                                       const NodeKey& key,
                                                       DiscoveryConfig config = {});
  ~LocalDiscovery();

  void set_direct_addresses(std::vector<SocketAddr> addresses);
  // Texts longer than kMaxDiscoveryUserData bytes are refused.
  Result<void> set_user_data(std::optional<std::string> text);
  std::optional<std::string> user_data() const;

  std::vector<DiscoveredNode> nodes() const;
  std::optional<DiscoveredNode> find(const NodeId& id) const;
  // The next change of the heard records; fails once closed.
  Task<Result<DiscoveryEvent>> next_event();
  void close();

  struct Impl;

 private:
  explicit LocalDiscovery(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavrin::network
