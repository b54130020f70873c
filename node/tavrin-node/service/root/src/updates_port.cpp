// The node's updates port: an update loaded, sent to the cluster or stopped, and the files of the
// update this device offers.
#include "port_support.hpp"
#include "tavrin/device/update_files.hpp"
#include "tavrin/service/root/update_parts.hpp"
#include "tavrin/service/updates/update_ops.hpp"

namespace tavrin::service::root {
namespace {

// Answers the update calls of the API for one node. Loading, sending and stopping are coroutines
// that pass an update operation, with fresh rights from update_rights, to the service's executor
// and await its result. The file lookups answer directly from the rollout or the data folder. The
// port shares ownership of the service, so the service lives at least as long as the port.
class NodeUpdates final : public api::UpdatesPort {
 public:
  explicit NodeUpdates(std::shared_ptr<NodeService> service) : service_(std::move(service)) {}

  // The coroutine reads `service_` through `this`, so the port must still exist when it runs.
  // `file` is taken by value and so lives in the coroutine's frame.
  api::Later<api::LoadedUpdate> load_update(std::string file) override {
    co_return co_await on_service(
        service_->executor(),
        updates::load_update(update_rights(service_), service_->device.data, std::move(file)));
  }
  std::optional<std::filesystem::path> upload_folder() const override {
    return device::updates_path(service_->device.data);
  }
  api::Later<api::LoadedUpdate> load_update_file(std::filesystem::path file) override {
    co_return co_await on_service(
        service_->executor(),
        updates::load_update_file(update_rights(service_), service_->device.data, std::move(file)));
  }
  // Only `at_once` is used from the request.
  api::Later<v1::SendUpdateResponse> send_update(v1::SendUpdateRequest request) override {
    co_return co_await on_service(
        service_->executor(),
        updates::send_update(update_rights(service_), service_->device.data, request.at_once));
  }
  api::Later<v1::StopUpdateResponse> stop_update() override {
    co_return co_await on_service(service_->executor(),
                                  updates::stop_update(update_rights(service_)));
  }
  std::optional<std::string> update_file(std::string_view name,
                                         std::string_view version) const override {
    auto bytes = service_->rollout->update_files(name, version);
    // No value means the rollout has no such file; an empty file would give an empty string
    // instead.
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }
  // Gives a path, where update_file copies the whole content into memory.
  std::optional<std::filesystem::path> update_installer(std::string_view name,
                                                        std::string_view version) const override {
    return service_->rollout->update_installer(name, version);
  }

 private:
  std::shared_ptr<NodeService> service_;
};

}  // namespace

std::shared_ptr<api::UpdatesPort> node_updates_port(std::shared_ptr<NodeService> service) {
  return std::make_shared<NodeUpdates>(std::move(service));
}

}  // namespace tavrin::service::root
