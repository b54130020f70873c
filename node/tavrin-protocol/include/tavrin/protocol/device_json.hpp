#pragma once
// The short JSON object of one accelerator that the device description prints.
#include <nlohmann/json.hpp>

#include "tavrin/v1/device.hpp"

namespace tavrin::protocol {

// {"backend": the backend's protobuf name ("BACKEND_UNSPECIFIED" for a number outside the
// table), "memory_bytes": number, "name": string}.
nlohmann::json accelerator_brief_json(const v1::Accelerator& accelerator);

}  // namespace tavrin::protocol
