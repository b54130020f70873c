#pragma once
// The blob protocol's handler that answers the members from the running service's model store.
#include <memory>

#include "tavrin/service/root/handlers.hpp"

namespace tavrin::service::root {

class NodeService;

// "tavrin/blobs/1" of the running service (register it wrapped in `MembersOnly`).
class BlobsHandler : public SlotHandler {
 public:
  explicit BlobsHandler(ServiceSlot slot);

 protected:
  network::Task<Result<void>> serve(std::shared_ptr<NodeService> service,
                                    network::Connection connection) override;
};

}  // namespace tavrin::service::root
