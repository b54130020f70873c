// The service side of the control API.
#include "tavrin/service/node/backend.hpp"

#include <boost/asio/this_coro.hpp>

#include "tavrin/common/time.hpp"
#include "tavrin/service/node/metrics.hpp"
#include "tavrin/service/node/models_ops.hpp"
#include "tavrin/service/node/service.hpp"
#include "tavrin/service/node/sources.hpp"

namespace tavrin::service::node {

namespace {

Refusal unbuilt(std::string_view operation) {
  return Refusal{std::string(operation) + " is not built in this node yet", RefusalKind::unimplemented};
}

class NodeBackend : public ClusterBackend {
 public:
  explicit NodeBackend(std::shared_ptr<NodeService> service) : service_(std::move(service)) {}

  boost::asio::awaitable<Answer<v1::GetClusterResponse>> get_cluster() override {
    v1::GetClusterResponse response;
    response.cluster = snapshot::cluster_snapshot(snapshot_sources(*service_), now_unix_ms());
    co_return response;
  }
  boost::asio::awaitable<Answer<v1::RemoveMemberResponse>> remove_member(v1::RemoveMemberRequest) override {
    co_return std::unexpected(unbuilt("RemoveMember"));
  }
  boost::asio::awaitable<Answer<v1::UpdateClusterResponse>> update_cluster(v1::UpdateClusterRequest) override {
    co_return std::unexpected(unbuilt("UpdateCluster"));
  }
  boost::asio::awaitable<Answer<v1::SetPersonResponse>> set_person(v1::SetPersonRequest) override {
    co_return std::unexpected(unbuilt("SetPerson"));
  }
  boost::asio::awaitable<Answer<v1::AskForMoreResponse>> ask_for_more(v1::AskForMoreRequest) override {
    co_return std::unexpected(unbuilt("AskForMore"));
  }
  boost::asio::awaitable<Answer<v1::DismissRequestResponse>> dismiss_request(v1::DismissRequestRequest) override {
    co_return std::unexpected(unbuilt("DismissRequest"));
  }
  boost::asio::awaitable<std::string> metrics_text() override { co_return node::metrics_text(*service_); }
  boost::asio::awaitable<Answer<v1::ListModelsResponse>> list_models() override {
    if (!service_->stores.models) co_return std::unexpected(Refusal{"the model store is not open", RefusalKind::internal});
    co_return node::list_models(*service_->stores.models);
  }
  boost::asio::awaitable<PullStream> pull_model(v1::PullModelRequest request, bool from_this_computer) override {
    auto reader = co_await boost::asio::this_coro::executor;
    co_return node::pull_model(service_->executor(), reader, &store_pull, std::move(request), from_this_computer);
  }
  Refusal not_built(std::string_view operation) const override { return unbuilt(operation); }

 private:
  std::shared_ptr<NodeService> service_;
};

}  // namespace

std::shared_ptr<ClusterBackend> node_api_backend(std::shared_ptr<NodeService> service) {
  return std::make_shared<NodeBackend>(std::move(service));
}

}  // namespace tavrin::service::node
