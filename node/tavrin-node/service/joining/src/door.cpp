// The door announcement in the local-discovery record.
#include "tavrin/service/joining/door.hpp"

#include "tavrin/joining/door.hpp"

namespace tavrin::service::joining {

std::string door_announcement_text(std::string_view name) {
  return tavrin::joining::door_announcement(name);
}

void set_door_announcement(network::LocalDiscovery* discovery,
                           const std::optional<std::string>& name) {
  if (discovery == nullptr) return;
  if (!name) {
    (void)discovery->set_user_data(std::nullopt);
    return;
  }
  // A text that the discovery does not take is published as nothing.
  if (!discovery->set_user_data(door_announcement_text(*name)))
    (void)discovery->set_user_data(std::nullopt);
}

void close_door(std::atomic<std::int64_t>& until_ms, network::LocalDiscovery* discovery) {
  until_ms.store(0);
  set_door_announcement(discovery, std::nullopt);
}

}  // namespace tavrin::service::joining
