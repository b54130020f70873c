#pragma once
// `Ports`: the node as its HTTP servers reach it, one port for each family of operations. Every
// request that needs the cluster becomes one call of one operation of one port. Two makers: the
// node service on a member, and the set-up service on a device of no cluster yet, which leaves
// the families it has nothing for to their default answers.
#include <array>
#include <memory>
#include <string_view>
#include <type_traits>

#include "tavrin/api/ask_port.hpp"
#include "tavrin/api/blocking.hpp"
#include "tavrin/api/cluster_port.hpp"
#include "tavrin/api/device_port.hpp"
#include "tavrin/api/joining_port.hpp"
#include "tavrin/api/model_names_port.hpp"
#include "tavrin/api/models_port.hpp"
#include "tavrin/api/updates_port.hpp"

namespace tavrin::api {

// The control API's operations, in their order.
inline constexpr std::array<std::string_view, 46> kClusterOperations{
    "GetCluster",      "WatchCluster",
    "CreateTicket",    "AnswerJoin",
    "RemoveMember",    "UpdateCluster",
    "SetPerson",       "SetPolicy",
    "SetGroup",        "SetApiNetwork",
    "CreateBatch",     "CreateKey",
    "RevokeKey",       "SaveRecovery",
    "LoadUpdate",      "SendUpdate",
    "StopUpdate",      "OpenDoor",
    "ListDoors",       "KnockDoor",
    "GetAudit",        "AuditReport",
    "GiveTokens",      "AskForMore",
    "MeasureAll",      "DismissRequest",
    "CreateCluster",   "JoinPool",
    "JoinCluster",     "SetBudget",
    "RunModel",        "StopModel",
    "Metrics",         "ListModels",
    "ListCatalog",     "FindModelFiles",
    "PullModel",       "IsApiKey",
    "SearchKnowledge", "ModelStyle",
    "ApiFeatures",     "ModelNames",
    "CheckApiKey",     "UpdateFile",
    "Embeddings",      "Ask"};

// What the control router takes: every port, each held for as long as a route holds it, and
// where the routes run their blocking work.
struct Ports {
  std::shared_ptr<AskPort> ask;
  std::shared_ptr<ModelNamesPort> names;
  std::shared_ptr<ClusterPort> cluster;
  std::shared_ptr<JoiningPort> joining;
  std::shared_ptr<ModelsPort> models;
  std::shared_ptr<UpdatesPort> updates;
  std::shared_ptr<DevicePort> device;
  BlockingRunner blocking;
};

// Puts `port` in the place of every family of operations it implements.
template <class Impl>
void place_port(Ports& ports, const std::shared_ptr<Impl>& port) {
  static_assert(std::is_base_of_v<AskPort, Impl> || std::is_base_of_v<ModelNamesPort, Impl> ||
                    std::is_base_of_v<ClusterPort, Impl> || std::is_base_of_v<JoiningPort, Impl> ||
                    std::is_base_of_v<ModelsPort, Impl> || std::is_base_of_v<UpdatesPort, Impl> ||
                    std::is_base_of_v<DevicePort, Impl>,
                "not a port");
  if constexpr (std::is_base_of_v<AskPort, Impl>) ports.ask = port;
  if constexpr (std::is_base_of_v<ModelNamesPort, Impl>) ports.names = port;
  if constexpr (std::is_base_of_v<ClusterPort, Impl>) ports.cluster = port;
  if constexpr (std::is_base_of_v<JoiningPort, Impl>) ports.joining = port;
  if constexpr (std::is_base_of_v<ModelsPort, Impl>) ports.models = port;
  if constexpr (std::is_base_of_v<UpdatesPort, Impl>) ports.updates = port;
  if constexpr (std::is_base_of_v<DevicePort, Impl>) ports.device = port;
}

}  // namespace tavrin::api
