#pragma once
// A GPU that goes away while this device runs layers on it (its driver removed or crashed, the
// device unplugged): the engine that used it dies with it, and starting it again on that GPU only
// fails again. Once the engine has ended, the GPUs are listed anew; a GPU of the part that is no
// longer listed is forgotten by the device (its GPU list, its description for the cluster, the
// engine build choice), so that the part starts again on the processor and later plans no longer
// count on the GPU. The GPU re-detection finds it should it come back.
#include <optional>
#include <string>
#include <vector>

#include "tavrin/v1/device.hpp"

namespace tavrin::service::runs {

// Whether the GPU named `name` is missing from the devices listed now (processor entries are no
// GPU).
[[nodiscard]] bool gpu_gone(const std::string& name, const std::vector<v1::Accelerator>& listed);

// The accelerators without the GPU named `name`: the processor entry and other GPUs stay.
[[nodiscard]] std::vector<v1::Accelerator> without_gpu(std::vector<v1::Accelerator> accelerators,
                                                       const std::string& name);

// Lists the devices through the GPU build of the engine, given up after 20 seconds so that a
// wedged driver does not hold the part; none when the build cannot be started or does not answer
// in time (then nothing is concluded). Blocks.
[[nodiscard]] std::optional<std::vector<v1::Accelerator>> list_gpus_now();

}  // namespace tavrin::service::runs
