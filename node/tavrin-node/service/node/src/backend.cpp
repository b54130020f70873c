// The service side of the control API.
#include "tavrin/service/node/backend.hpp"

#include "tavrin/service/node/service.hpp"

namespace tavrin::service::node {

int refusal_status(RefusalKind kind) {
  switch (kind) {
    case RefusalKind::invalid_argument: return 400;
    case RefusalKind::not_found: return 404;
    case RefusalKind::failed_precondition: return 400;
    case RefusalKind::permission_denied: return 403;
    case RefusalKind::unimplemented: return 501;
    case RefusalKind::internal: return 500;
    case RefusalKind::unavailable: return 503;
  }
  return 500;
}

Refusal refusal_text(std::string text) {
  auto has = [&](std::string_view w) { return text.find(w) != std::string::npos; };
  RefusalKind kind = RefusalKind::failed_precondition;
  if (has("only an admin")) kind = RefusalKind::permission_denied;
  else if (has("no such member")) kind = RefusalKind::not_found;
  else if (has("the role is") || has("names no member") || has("60 characters") || has("90 percent") ||
           has("40 characters") || has("are not ones"))
    kind = RefusalKind::invalid_argument;
  return Refusal{std::move(text), kind};
}

namespace {

Refusal unbuilt(std::string_view operation) {
  return Refusal{std::string(operation) + " is not built in this node yet", RefusalKind::unimplemented};
}

class NodeBackend : public ClusterBackend {
 public:
  explicit NodeBackend(std::shared_ptr<NodeService> service) : service_(std::move(service)) {}

  boost::asio::awaitable<Answer<v1::GetClusterResponse>> get_cluster() override {
    co_return std::unexpected(unbuilt("GetCluster"));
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
  Refusal not_built(std::string_view operation) const override { return unbuilt(operation); }

 private:
  std::shared_ptr<NodeService> service_;
};

}  // namespace

std::shared_ptr<ClusterBackend> node_api_backend(std::shared_ptr<NodeService> service) {
  return std::make_shared<NodeBackend>(std::move(service));
}

}  // namespace tavrin::service::node
