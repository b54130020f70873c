// The endpoint's public face: binding, addresses, the address book and the close texts.
#include "tavrin/network/endpoint.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "quic/endpoint_loop.hpp"
#include "tavrin/network/discovery.hpp"
#include "tavrin/platform/network_interfaces.hpp"
#include "tavrin/types/socket_address.hpp"

namespace tavrin::network {

using detail::EndpointImpl;

// Forwards the public Endpoint calls to a shared EndpointImpl and turns addresses and close
// reasons into text. Binding opens the implementation first, wraps it, and then gives the
// configured discovery the addresses to announce. The coroutine members copy the shared pointer
// before waiting, so the implementation outlives a call in progress even if the Endpoint is
// destroyed, which shuts it down. The address book stands apart and guards its map with its own
// mutex.
std::string CloseInfo::text() const {
  switch (kind) {
    case Kind::idle: return fmt::format("the connection timed out ({})", reason);
    case Kind::endpoint: return "the endpoint was closed";
    case Kind::application:
    case Kind::transport: break;
  }
  // Application and transport closes share this form: code 7 from the peer gives "closed by the
  // peer (code 7)", and with the reason "bye" it gives "closed by the peer (code 7: bye)".
  std::string who = by_peer ? "closed by the peer" : "closed here";
  if (reason.empty()) return fmt::format("{} (code {})", who, code);
  return fmt::format("{} (code {}: {})", who, code, reason);
}

Result<SocketAddr> parse_socket_addr(std::string_view text) {
  auto parsed = tavrin::parse_socket_address(text);
  if (!parsed) return std::unexpected(parsed.error());
  boost::system::error_code ec;
  // Accepts only literal IP addresses; make_address() does not resolve host names.
  auto ip = asio::ip::make_address(parsed->address_text(), ec);
  if (ec) return fail(std::string(kBadSocketAddress));
  return SocketAddr(ip, parsed->port);
}

std::string socket_addr_text(const SocketAddr& addr) {
  if (addr.address().is_v6())
    return fmt::format("[{}]:{}", addr.address().to_string(), addr.port());
  return fmt::format("{}:{}", addr.address().to_string(), addr.port());
}

void AddressBook::set(NodeAddr addr) {
  std::lock_guard lock(mutex_);
  // Replaces any earlier entry. The key is read from `addr` before the assignment moves its
  // contents.
  entries_[addr.id] = std::move(addr);
}
void AddressBook::remove(const NodeId& id) {
  std::lock_guard lock(mutex_);
  entries_.erase(id);
}
std::optional<NodeAddr> AddressBook::find(const NodeId& id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  // Returns a copy, which stays valid after the lock is released and the entry changes.
  return it->second;
}

Result<std::shared_ptr<Endpoint>> Endpoint::bind(asio::any_io_executor executor,
                                                 EndpointConfig config) {
  auto impl = std::make_shared<EndpointImpl>(executor, std::move(config));
  if (auto r = impl->open(); !r) return std::unexpected(r.error());
  auto endpoint = std::shared_ptr<Endpoint>(new Endpoint(std::move(impl)));
  if (endpoint->impl_->config.discovery)
    endpoint->impl_->config.discovery->set_direct_addresses(endpoint->direct_addresses());
  return endpoint;
}

// Runs after an explicit close() too, so shutdown() has to tolerate a second call.
Endpoint::~Endpoint() { impl_->shutdown(); }

const NodeId& Endpoint::id() const { return impl_->config.key.id(); }
SocketAddr Endpoint::local_addr() const { return impl_->local; }
asio::any_io_executor Endpoint::executor() const { return impl_->ex; }
bool Endpoint::has_relays() const { return !impl_->relays.empty(); }
EndpointLoad Endpoint::load() const { return impl_->load(); }
bool Endpoint::is_closed() const { return impl_->closed; }
void Endpoint::close() { impl_->shutdown(); }
void Endpoint::set_alpns(std::vector<std::string> alpns) { impl_->config.alpns = std::move(alpns); }
void Endpoint::set_own_peers(OwnPeers own) { impl_->own_peers = std::move(own); }

std::vector<SocketAddr> Endpoint::direct_addresses() const {
  return detail::addresses_of(local_addr());
}

std::vector<SocketAddr> detail::addresses_of(const SocketAddr& local) {
  if (!local.address().is_unspecified()) return {local};
  auto listed = platform::up_interface_addresses();
  // If the interfaces cannot be listed, the unspecified address itself is returned.
  if (!listed) return {local};
  std::vector<SocketAddr> out;
  for (auto& a : *listed) {
    if (a.is_v4())
      out.emplace_back(a, local.port());
    else if (local.address().is_v6() && !a.to_v6().is_link_local())
      out.emplace_back(a, local.port());
  }
  return out;
}

Task<Result<Connection>> Endpoint::connect(NodeAddr addr, std::string alpn,
                                           TransportSettings settings) {
  auto impl = impl_;
  co_return co_await impl->connect(std::move(addr), std::move(alpn), settings);
}

Task<Result<Connection>> Endpoint::accept() {
  auto impl = impl_;
  co_return co_await impl->accept();
}

Task<bool> Endpoint::wait_relay(std::chrono::milliseconds limit) {
  auto impl = impl_;
  co_return co_await impl->wait_relay(limit);
}

// `key` is a reference that is read only once the task runs, so it must live until then. No
// protocols are set here; set_alpns() can supply them later.
Task<Result<std::shared_ptr<Endpoint>>> bind_endpoint(const NodeKey& key,
                                                      std::shared_ptr<AddressBook> book,
                                                      std::shared_ptr<LocalDiscovery> discovery,
                                                      std::vector<Relay> relays,
                                                      SocketAddr listen) {
  EndpointConfig config{key, listen, std::move(relays),   std::move(book),
                        {},  {},     std::move(discovery)};
  co_return Endpoint::bind(co_await asio::this_coro::executor, std::move(config));
}

// Uses neither an address book nor discovery, so bind() announces nothing.
Task<Result<std::shared_ptr<Endpoint>>> bind_endpoint_with_relays(const NodeKey& key,
                                                                  std::vector<std::string> alpns,
                                                                  SocketAddr listen,
                                                                  std::vector<Relay> relays) {
  EndpointConfig config{key, listen, std::move(relays), nullptr, std::move(alpns), {}, nullptr};
  co_return Endpoint::bind(co_await asio::this_coro::executor, std::move(config));
}

Task<std::optional<std::string>> check_relay_reachable(Endpoint& endpoint) {
  std::optional<std::string> warning;
  // Without relays the wait is skipped and no warning results; otherwise this may take up to ten
  // seconds.
  bool answered = !endpoint.has_relays() || co_await endpoint.wait_relay(std::chrono::seconds(10));
  if (!answered)
    warning = "no relay of the cluster answers: devices on other networks cannot reach this one";
  co_return warning;
}

}  // namespace tavrin::network
