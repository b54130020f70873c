#pragma once
// The device's own facts: its id, data folder and cluster, and the name, budget and GPUs as they
// stand now (read each time, as the owner may change them while the service runs).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/v1/device.hpp"

#include "tavrin/service/status/named.hpp"
#include "tavrin/types/cluster_id.hpp"
#include "tavrin/types/node_id.hpp"

namespace tavrin::service::core {

class DeviceFacts {
 public:
  struct Parts {
    NodeId id;
    ClusterId cluster;
    std::filesystem::path data;
    std::shared_ptr<const status::Named<std::string>> name;
    std::shared_ptr<const status::Named<std::optional<v1::Budget>>> budget;
    std::shared_ptr<const status::Named<std::vector<v1::Accelerator>>> gpus;
  };
  explicit DeviceFacts(Parts parts) : parts_(std::move(parts)) {}

  const NodeId& id() const { return parts_.id; }
  const ClusterId& cluster() const { return parts_.cluster; }
  const std::filesystem::path& data() const { return parts_.data; }
  std::string name() const { return parts_.name->copy(); }
  std::optional<v1::Budget> budget() const { return parts_.budget->copy(); }
  // The GPUs found on this device.
  std::vector<v1::Accelerator> gpus() const { return parts_.gpus->copy(); }

 private:
  Parts parts_;
};

}  // namespace tavrin::service::core
