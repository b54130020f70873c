#pragma once
// What fetching a model's windows takes of the running service, and the blob protocol's handler
// that answers the members from its model store.
#include <memory>

#include "tavrin/service/fetch/parts.hpp"
#include "tavrin/service/root/handlers.hpp"

namespace tavrin::service::root {

class NodeService;

// The service's handles as they stand now (the endpoint is read at the call: it is bound after
// the service is made). The parts hold the service while they are used.
fetch::FetchParts fetch_parts(const std::shared_ptr<NodeService>& service);

// "tavrin/blobs/1" of the running service (register it wrapped in `MembersOnly`).
class BlobsHandler : public SlotHandler {
 public:
  explicit BlobsHandler(ServiceSlot slot);

 protected:
  network::Task<Result<void>> serve(std::shared_ptr<NodeService> service,
                                    network::Connection connection) override;
};

}  // namespace tavrin::service::root
