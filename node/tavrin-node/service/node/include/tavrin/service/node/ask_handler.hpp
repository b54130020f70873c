#pragma once
// "tavrin/ask/1" on the head: one question per connection, read, waited for the model on this
// device, admitted and run, its steps streamed back as frames (or one error text).
#include <memory>

#include "tavrin/service/node/ask.hpp"
#include "tavrin/service/node/handlers.hpp"

namespace tavrin::service::node {

class AskHandler : public SlotHandler {
 public:
  explicit AskHandler(ServiceSlot slot, AskLimits limits = {});

 protected:
  network::Task<Result<void>> serve(std::shared_ptr<NodeService> service, network::Connection connection) override;

 private:
  AskLimits limits_;
};

}  // namespace tavrin::service::node
