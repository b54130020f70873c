// The streamed procedures: the cluster's watch, a join with a ticket, a question and a model pull.
#include "procedures.hpp"

#include "tavrin/api/connect.hpp"

namespace tavrin::api {

void add_stream_procedures(Procedures& out, const Ports& ports) {
  out["WatchCluster"] = watch_cluster_handler(ports.cluster);
  out["JoinCluster"] = connect_stream<v1::JoinClusterRequest, v1::JoinClusterResponse>(
      ports.joining, &JoiningPort::join_cluster);
  // A question without a key of its own is asked with the key its caller presented to the guard.
  out["Ask"] = connect_stream<v1::AskRequest, v1::AskResponse>(
      ports.ask, [](AskPort& asking, v1::AskRequest request, const Caller& caller) {
        if (request.api_key.empty() && caller.api_key) request.api_key = *caller.api_key;
        return asking.ask(std::move(request));
      });
  // A caller on this computer carries no remote caller's identity.
  out["PullModel"] = connect_stream<v1::PullModelRequest, v1::PullModelResponse>(
      ports.models, [](ModelsPort& models, v1::PullModelRequest request, const Caller& caller) {
        return models.pull_model(std::move(request), caller.is_local);
      });
}

}  // namespace tavrin::api
