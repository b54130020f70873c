#pragma once
// The device's GPUs as an engine sees them: a short-lived engine lists its devices and times each
// GPU, so that the node can describe them to the cluster and the placement can weigh them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tavrin/engine_host/error.hpp"

namespace tavrin::engine_host {

// One device of the engine's list. The processor (backend 1) is listed but never timed.
struct GpuProbe {
  std::string name;
  std::uint64_t total = 0;  // bytes
  std::uint64_t free = 0;   // bytes; what the driver says is left
  std::int32_t backend = 0;
  bool integrated = false;
  bool probed = false;   // the device answered the speed probe; the two figures hold only then
  double bandwidth = 0;  // bytes per second
  double flops = 0;
};

// Whether each GPU is timed after the listing: the placement weighs GPUs by their speed, while a
// description for a person needs only their names and memory, and timing takes seconds.
enum class GpuTiming { Timed, ListOnly };

// Starts the engine, lists its devices, times every GPU when asked (800 ms each; a GPU that fails
// the test is only marked not probed) and stops the engine. An engine still busy after `wait` is
// killed, so that a wedged driver does not hold the caller: the devices it listed in time are the
// answer, those not yet timed marked not probed; without a list in time the listing fails
// (TimedOut).
[[nodiscard]] EngineResult<std::vector<GpuProbe>> probe_gpus(
    const std::filesystem::path& engine, std::chrono::milliseconds wait = std::chrono::seconds(30),
    GpuTiming timing = GpuTiming::Timed);

}  // namespace tavrin::engine_host
