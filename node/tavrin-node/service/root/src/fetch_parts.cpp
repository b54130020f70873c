// The fetches' parts and the blob protocol's handler, taken from the running service.
#include "tavrin/service/root/fetch_parts.hpp"

#include "tavrin/service/fetch/blob_fetch.hpp"
#include "tavrin/service/root/service.hpp"

namespace tavrin::service::root {

fetch::FetchParts fetch_parts(const std::shared_ptr<NodeService>& service) {
  return fetch::FetchParts{
      .self = service->id(),
      .board = service->plan_board(),
      .peers = service->peer_access(),
      .members = std::shared_ptr<const status::StatusPart>(service, &service->status),
      .models = service->stores.models,
      .fetching = std::shared_ptr<status::Named<std::optional<runs::ModelFetch>>>(
          service, &service->plans.run.fetching),
      .output = service->output,
  };
}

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
