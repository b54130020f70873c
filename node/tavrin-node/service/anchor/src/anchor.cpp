// The anchor's own state: the owners of the givers' devices and the admission of the givers.
#include "tavrin/service/anchor/anchor.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "tavrin/common/files.hpp"

namespace tavrin::service::anchor {

Anchor::Anchor(AnchorHandles handles, std::shared_ptr<AnchorSiblings> siblings,
               std::map<std::string, std::string> owners)
    : handles_(std::move(handles)), siblings_(std::move(siblings)) {
  // The owners known at start are only put in memory; owners.json is written again at the first
  // recorded owner.
  owners_.set(std::move(owners));
}

void Anchor::record_owner(const std::string& device_hex, const std::string& owner) {
  // An empty owner changes nothing, so an earlier owner of the device stays.
  if (owner.empty()) return;
  owners_.with([&](std::map<std::string, std::string>& owners) {
    owners[device_hex] = owner;
    (void)write_file_atomic(handles_.data / "owners.json", nlohmann::json(owners).dump());
  });
}

network::Task<bool> Anchor::admit_giver(const NodeId& device) const {
  // The hook is copied out before the wait. Until anchor_routes has set one, no giver is admitted.
  auto admit = admit_giver_.copy();
  if (!admit) co_return false;
  co_return co_await admit(device);
}

}  // namespace tavrin::service::anchor
