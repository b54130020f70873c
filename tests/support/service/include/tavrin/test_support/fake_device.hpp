#pragma once
// A device whose name, budget and GPUs a concern's test changes while the concern runs, as the
// owner and the GPU detection do on a running device; the concern reads them through the facts.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/v1/device.hpp"

#include "tavrin/service/core/device_facts.hpp"
#include "tavrin/service/status/named.hpp"
#include "tavrin/types/cluster_id.hpp"
#include "tavrin/types/node_id.hpp"

namespace tavrin::test_support {

struct FakeDevice {
  NodeId id;
  ClusterId cluster{};
  std::filesystem::path data{};
  std::shared_ptr<service::status::Named<std::string>> name =
      std::make_shared<service::status::Named<std::string>>("name");
  std::shared_ptr<service::status::Named<std::optional<v1::Budget>>> budget =
      std::make_shared<service::status::Named<std::optional<v1::Budget>>>("budget");
  std::shared_ptr<service::status::Named<std::vector<v1::Accelerator>>> gpus =
      std::make_shared<service::status::Named<std::vector<v1::Accelerator>>>("found gpus");

  // The facts over these values: a change shows in the facts at once.
  service::core::DeviceFacts facts() const;
};

}  // namespace tavrin::test_support
