#pragma once
// "tavrin/ask/1" registered on the service's router: the ask concern answers each question with
// this device's head side (beyond `AskLimits::most_questions` at once, with kAtCapacity).
#include <atomic>
#include <cstddef>
#include <memory>

#include "tavrin/service/root/ask.hpp"
#include "tavrin/service/root/handlers.hpp"

namespace tavrin::service::root {

class AskHandler : public SlotHandler {
 public:
  explicit AskHandler(ServiceSlot slot, ask::AskLimits limits = {});

 protected:
  network::Task<Result<void>> serve(std::shared_ptr<NodeService> service,
                                    network::Connection connection) override;

 private:
  ask::AskLimits limits_;
  // The questions being served now; shared with each one's count, which may outlive the handler.
  std::shared_ptr<std::atomic<std::size_t>> taking_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace tavrin::service::root
