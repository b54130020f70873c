// The blob protocol's handler of the running service.
#include "tavrin/service/root/fetch_parts.hpp"

#include "tavrin/service/fetch/blob_fetch.hpp"
#include "tavrin/service/root/service.hpp"

namespace tavrin::service::root {

BlobsHandler::BlobsHandler(ServiceSlot slot)
    : SlotHandler(std::string(fetch::kAlpnBlobs), std::move(slot), "BlobsHandler") {}

network::Task<Result<void>> BlobsHandler::serve(std::shared_ptr<NodeService> service,
                                                network::Connection connection) {
  auto models = service->stores.models;
  const core::Output output = service->output;
  service.reset();  // the connection may outlive a stopping service
  co_return co_await fetch::serve_blobs(std::move(models), std::move(connection), output);
}

}  // namespace tavrin::service::root
