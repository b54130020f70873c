// The streamed procedures: the cluster's watch, a join with a ticket, a question and a model pull.
#include "procedures.hpp"

#include "tavrin/api/connect.hpp"

namespace tavrin::api {

void add_stream_procedures(Procedures& out, const std::shared_ptr<ClusterBackend>& b) {
  using Ops = ClusterBackend;
  out["WatchCluster"] = watch_cluster_handler(b);
  out["JoinCluster"] =
      connect_stream<v1::JoinClusterRequest, v1::JoinClusterResponse>(b, &Ops::join_cluster);
  // A question without a key of its own is asked with the key its caller presented to the guard.
  out["Ask"] = connect_stream<v1::AskRequest, v1::AskResponse>(
      b, [](Ops& backend, v1::AskRequest request, const Caller& caller) {
        if (request.api_key.empty() && caller.api_key) request.api_key = *caller.api_key;
        return backend.ask(std::move(request));
      });
  // A caller on this computer carries no remote caller's identity.
  out["PullModel"] = connect_stream<v1::PullModelRequest, v1::PullModelResponse>(
      b, [](Ops& backend, v1::PullModelRequest request, const Caller& caller) {
        return backend.pull_model(std::move(request), caller.is_local);
      });
}

}  // namespace tavrin::api
