/*
 * Builds a small JSON object for one accelerator, giving its backend by printed name and its
 * memory in bytes.
 */
#include "tavrin/protocol/device_json.hpp"

namespace tavrin::protocol {

nlohmann::json accelerator_brief_json(const v1::Accelerator& accelerator) {
  return nlohmann::json{{"backend", std::string(v1::printed_name(accelerator.backend))},
                        {"memory_bytes", accelerator.memory_bytes},
                        {"name", accelerator.name}};
}

}  // namespace tavrin::protocol
