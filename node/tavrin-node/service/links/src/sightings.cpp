// The local sightings task: the direct addresses at which members were seen on the local network
// become their stored addresses, written on the state store's writer (never on this loop).
#include <spdlog/spdlog.h>

#include "tavrin/service/links/links.hpp"

namespace tavrin::service::links {
namespace asio = boost::asio;

asio::awaitable<void> run_local_sightings(LinkParts parts) {
  if (!parts.discovery) co_return;
  for (;;) {
    auto event = co_await parts.discovery->next_event();
    if (!event) co_return;  // the discovery closed
    if (event->kind == network::DiscoveryEvent::Kind::lost) continue;
    const auto& node = event->node;
    if (node.id == parts.self || node.direct.empty()) continue;
    if (!parts.members || !network::member_set_contains(*parts.members, node.id)) continue;
    if (!parts.store) continue;
    // The rest of the member's stored record stays; a member without one gets one.
    device::write_in_turn(*parts.store, [id = node.id,
                                         direct = node.direct](const device::StateStore& store) {
      auto saved = device::find_member_record(store, id, std::nullopt, direct);
      if (!saved)
        spdlog::debug("storing the addresses of {}: {}", id.short_text(), saved.error().message);
    });
  }
}

}  // namespace tavrin::service::links
