// The node service's ports, put together for the HTTP servers.
#include "port_support.hpp"
#include "tavrin/service/node/models_ops.hpp"

namespace tavrin::service::node {
namespace {

// The serving documents are files of the data folder: nothing else of the service is read.
class DataFolderNames final : public api::ModelNamesPort {
 public:
  explicit DataFolderNames(std::filesystem::path data) : data_(std::move(data)) {}
  std::string model_style(std::string_view model) const override {
    return model_style_text(data_, model);
  }
  std::string api_features() const override { return api_features_text(data_); }
  std::string model_names() const override { return model_names_text(data_); }

 private:
  std::filesystem::path data_;
};

}  // namespace

std::shared_ptr<api::ModelNamesPort> data_folder_names(std::filesystem::path data) {
  return std::make_shared<DataFolderNames>(std::move(data));
}

api::Ports node_api_ports(std::shared_ptr<NodeService> service, std::shared_ptr<const LoopLag> lag,
                          boost::asio::any_io_executor blocking) {
  api::Ports ports;
  ports.names = data_folder_names(service ? service->device.data : std::filesystem::path());
  ports.ask = node_ask_port(service);
  ports.cluster = node_cluster_port(service, std::move(lag));
  ports.joining = node_joining_port(service);
  ports.models = node_models_port(service);
  ports.updates = node_updates_port(service);
  ports.device = node_device_port(std::move(service));
  ports.blocking = api::BlockingRunner(std::move(blocking));
  return ports;
}

}  // namespace tavrin::service::node
