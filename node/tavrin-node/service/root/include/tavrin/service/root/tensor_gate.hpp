#pragma once
// "tavrin/tensor/1": a member's incoming ring link goes whole to the ring session that runs on
// this device (the head of a pool ring when the member belongs to one headed here); with no ring
// here it is closed with 503 "no ring runs here".
#include <memory>

#include "tavrin/ring/take_over.hpp"
#include "tavrin/service/root/handlers.hpp"

namespace tavrin::service::root {

inline constexpr std::uint64_t kCloseNoRing = ring::kCloseNotReady;
inline constexpr std::string_view kNoRingReason = "no ring runs here";

class TensorHandler : public SlotHandler {
 public:
  explicit TensorHandler(ServiceSlot slot);

 protected:
  network::Task<Result<void>> serve(std::shared_ptr<NodeService> service,
                                    network::Connection connection) override;
};

}  // namespace tavrin::service::root
