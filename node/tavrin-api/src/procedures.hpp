#pragma once
// The `ClusterService` procedures by method name, built in a few translation units of their own so
// that no one unit instantiates every procedure.
#include <functional>
#include <map>
#include <memory>
#include <string_view>

#include "tavrin/api/http.hpp"
#include "tavrin/api/ports.hpp"

namespace tavrin::api {

using Procedures = std::map<std::string_view, Handler, std::less<>>;

// The cluster and its people: GetCluster ... SaveRecovery.
void add_cluster_procedures(Procedures& out, const Ports& ports);
// Tokens, updates, the door, the audit and joining: GiveTokens ... SetBudget.
void add_operation_procedures(Procedures& out, const Ports& ports);
// Models: RunModel ... FindModelFiles.
void add_model_procedures(Procedures& out, const Ports& ports);
// The streamed ones: WatchCluster, JoinCluster, Ask and PullModel.
void add_stream_procedures(Procedures& out, const Ports& ports);

}  // namespace tavrin::api
