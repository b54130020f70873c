// The node service's ports, put together for the HTTP servers.
#include "port_support.hpp"
#include "tavrin/service/runs/models_ops.hpp"

namespace tavrin::service::root {
namespace {

// The serving documents are files of the data folder; the model that runs is read from the
// cluster's state as the cluster port gives it.
class DataFolderNames final : public api::ModelNamesPort {
 public:
  // Shares the cluster port with the caller, so the port lives at least as long as this object.
  DataFolderNames(std::filesystem::path data, std::shared_ptr<api::ClusterPort> cluster)
      : data_(std::move(data)), cluster_(std::move(cluster)) {}
  std::string model_style(std::string_view model) const override {
    return runs::model_style_text(data_, model);
  }
  std::string api_features() const override { return runs::api_features_text(data_); }
  std::string model_names() const override { return runs::model_names_text(data_); }
  boost::asio::awaitable<std::optional<api::RunningModel>> running_model() override {
    // The coroutine uses the port through this object, so the object must outlive the wait.
    co_return co_await api::running_model_of(*cluster_);
  }

 private:
  std::filesystem::path data_;
  std::shared_ptr<api::ClusterPort> cluster_;
};

}  // namespace

std::shared_ptr<api::ModelNamesPort> data_folder_names(std::filesystem::path data,
                                                       std::shared_ptr<api::ClusterPort> cluster) {
  return std::make_shared<DataFolderNames>(std::move(data), std::move(cluster));
}

// Builds the whole set of ports over one service. The order matters in two places: the names port
// takes the cluster port, so that one is made first, and `service` and `blocking` are moved from
// at their last use, so a new port that needs either must be made before that.
api::Ports node_api_ports(std::shared_ptr<NodeService> service, std::shared_ptr<const LoopLag> lag,
                          boost::asio::any_io_executor blocking,
                          std::optional<api::BlockingRunner> page) {
  api::Ports ports;
  // The ask port gets the page's own runner when one is given, and otherwise shares the blocking
  // executor with the rest.
  ports.ask = node_ask_port(service, page ? std::move(*page) : api::BlockingRunner(blocking));
  ports.cluster = node_cluster_port(service, std::move(lag));
  // A null service gives an empty data path here instead of a null dereference.
  ports.names =
      data_folder_names(service ? service->device.data : std::filesystem::path(), ports.cluster);
  ports.joining = node_joining_port(service);
  ports.models = node_models_port(service);
  ports.updates = node_updates_port(service);
  ports.device = node_device_port(std::move(service));
  ports.blocking = api::BlockingRunner(std::move(blocking));
  return ports;
}

}  // namespace tavrin::service::root
