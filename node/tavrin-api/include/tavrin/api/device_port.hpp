#pragma once
// `DevicePort`: what this device gives the cluster.
#include "tavrin/v1/device.hpp"
#include "tavrin/v1/service.hpp"

#include "tavrin/api/port.hpp"

namespace tavrin::api {

class DevicePort {
 public:
  virtual ~DevicePort() = default;

  // Replaces what this device gives the cluster.
  virtual Later<v1::SetBudgetResponse> set_budget(v1::Budget budget);
};

}  // namespace tavrin::api
