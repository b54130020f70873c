#pragma once
// The service side of the control API: one shared handle implementing `ClusterBackend`, through
// which every route reaches the service. Operations of features this build does not have answer
// the `unimplemented` refusal that names them.
#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavrin/v1/ask.hpp"
#include "tavrin/v1/cluster.hpp"
#include "tavrin/v1/models.hpp"
#include "tavrin/v1/service.hpp"

#include "tavrin/service/node/step_stream.hpp"
#include "tavrin/service/node/watch.hpp"
#include "tavrin/service/people/refusal.hpp"

namespace tavrin::consensus::state {
struct Agreed;
}

namespace tavrin::service::node {

class NodeService;

using people::Refusal;
using people::RefusalKind;

template <class T>
using Answer = std::expected<T, Refusal>;

// The steps of a model pull, in order; a failed pull is the last item.
using PullStream = StepChannel<v1::PullModelResponse>::Stream;
// The steps of a join with a ticket: the symbols, then the cluster's name once joined; a failed
// join ends with its refusal.
using JoinClusterStream = StepChannel<v1::JoinClusterResponse>::Stream;
// The steps of a question's answer in order; a failed question ends with its text.
using AskStream = StepChannel<v1::AskResponse>::Stream;
// One vector for each text, in the texts' order.
using EmbeddingVectors = std::vector<std::vector<float>>;

// The operations of the control API, in their order.
inline constexpr std::array<std::string_view, 46> kClusterOperations{
    "GetCluster",   "WatchCluster",   "CreateTicket",  "AnswerJoin",      "RemoveMember",  "UpdateCluster",
    "SetPerson",    "SetPolicy",      "SetGroup",      "SetApiNetwork",   "CreateBatch",   "CreateKey",
    "RevokeKey",    "SaveRecovery",   "LoadUpdate",    "SendUpdate",      "StopUpdate",    "OpenDoor",
    "ListDoors",    "KnockDoor",      "GetAudit",      "AuditReport",     "GiveTokens",    "AskForMore",
    "MeasureAll",   "DismissRequest", "CreateCluster", "JoinPool",        "JoinCluster",   "SetBudget",
    "RunModel",     "StopModel",      "Metrics",       "ListModels",      "ListCatalog",   "FindModelFiles",
    "PullModel",    "KeyIsValid",     "KnowledgeSearch", "ModelStyles",   "ApiFeatures",   "ModelNames",
    "KeyName",      "UpdateFiles",    "Embeddings",    "Ask"};

class ClusterBackend {
 public:
  virtual ~ClusterBackend() = default;
  virtual boost::asio::awaitable<Answer<v1::GetClusterResponse>> get_cluster() = 0;
  // A ticket for one device (1 to 600 seconds), which replaces the open invitation.
  virtual Answer<v1::CreateTicketResponse> create_ticket(v1::CreateTicketRequest request) = 0;
  // The owner's answer to a joining device's symbols; `waited` is false when no join waited for it.
  virtual Answer<v1::AnswerJoinResponse> answer_join(v1::AnswerJoinRequest request) = 0;
  // A code that lets many devices join within hours, into a device group.
  virtual Answer<v1::CreateTicketResponse> create_batch(v1::CreateBatchRequest request) = 0;
  // One response for each thing the service learns from now on (nothing at the start).
  virtual boost::asio::awaitable<ClusterWatch> watch_cluster() = 0;
  virtual boost::asio::awaitable<Answer<v1::RemoveMemberResponse>> remove_member(v1::RemoveMemberRequest request) = 0;
  virtual boost::asio::awaitable<Answer<v1::UpdateClusterResponse>> update_cluster(v1::UpdateClusterRequest request) = 0;
  virtual boost::asio::awaitable<Answer<v1::SetPersonResponse>> set_person(v1::SetPersonRequest request) = 0;
  virtual boost::asio::awaitable<Answer<v1::SetPolicyResponse>> set_policy(v1::SetPolicyRequest request) = 0;
  virtual boost::asio::awaitable<Answer<v1::SetGroupResponse>> set_group(v1::SetGroupRequest request) = 0;
  virtual boost::asio::awaitable<Answer<v1::SetApiNetworkResponse>> set_api_network(
      v1::SetApiNetworkRequest request) = 0;
  // The answer carries the new key's text, shown this once.
  virtual boost::asio::awaitable<Answer<v1::CreateKeyResponse>> create_key(v1::CreateKeyRequest request) = 0;
  virtual boost::asio::awaitable<Answer<v1::RevokeKeyResponse>> revoke_key(v1::RevokeKeyRequest request) = 0;
  virtual boost::asio::awaitable<Answer<v1::GiveTokensResponse>> give_tokens(v1::GiveTokensRequest request) = 0;
  virtual boost::asio::awaitable<Answer<v1::AskForMoreResponse>> ask_for_more(v1::AskForMoreRequest request) = 0;
  virtual boost::asio::awaitable<Answer<v1::MeasureAllResponse>> measure_all() = 0;
  virtual boost::asio::awaitable<Answer<v1::DismissRequestResponse>> dismiss_request(
      v1::DismissRequestRequest request) = 0;
  // Replaces this device's budget: writes "budget.pb", swaps the service's copy, decides whether
  // the device hands its part of the running model away, and wakes the telemetry publisher.
  virtual boost::asio::awaitable<Answer<v1::SetBudgetResponse>> set_budget(v1::Budget budget) = 0;
  // The "/metrics" page of this device; it cannot fail.
  virtual boost::asio::awaitable<std::string> metrics_text() = 0;
  virtual boost::asio::awaitable<Answer<v1::ListModelsResponse>> list_models() = 0;
  // `from_this_computer`: the call carries no remote caller's identity.
  virtual boost::asio::awaitable<PullStream> pull_model(v1::PullModelRequest request, bool from_this_computer) = 0;
  // The recovery file: the cluster key sealed with a password (an administrator, where the key is).
  virtual boost::asio::awaitable<Answer<v1::SaveRecoveryResponse>> save_recovery(v1::SaveRecoveryRequest request) = 0;
  // Opens the door for some minutes (0 closes it).
  virtual boost::asio::awaitable<Answer<v1::OpenDoorResponse>> open_door(v1::OpenDoorRequest request) = 0;
  // The doors heard on the local network, and a knock at one for a ticket (devices of no cluster).
  virtual boost::asio::awaitable<Answer<v1::ListDoorsResponse>> list_doors() = 0;
  virtual boost::asio::awaitable<Answer<v1::KnockDoorResponse>> knock_door(v1::KnockDoorRequest request) = 0;
  // Becoming a member: a new cluster, a public pool, or a cluster by its ticket.
  virtual boost::asio::awaitable<Answer<v1::CreateClusterResponse>> create_cluster(v1::CreateClusterRequest request) = 0;
  virtual boost::asio::awaitable<Answer<v1::JoinPoolResponse>> join_pool(v1::JoinPoolRequest request) = 0;
  virtual boost::asio::awaitable<JoinClusterStream> join_cluster(v1::JoinClusterRequest request) = 0;
  // A question to the cluster's model: it runs in a task of its own; the stream is returned at once.
  virtual boost::asio::awaitable<AskStream> ask(v1::AskRequest request) = 0;
  // Places a model of this device's store on the cluster and submits the plan (an administrator's
  // or a developer's); a dry run only answers the plan.
  virtual boost::asio::awaitable<Answer<v1::RunModelResponse>> run_model(v1::RunModelRequest request) = 0;
  // Publishes the plan that places nothing (an administrator's).
  virtual boost::asio::awaitable<Answer<v1::StopModelResponse>> stop_model() = 0;
  // The texts' embeddings by an embedding model of this device (`model` empty: the first one).
  virtual boost::asio::awaitable<Answer<EmbeddingVectors>> embeddings(std::string model,
                                                                      std::vector<std::string> texts) = 0;
  // Whether a presented text is a key of the cluster, and its name: answered at once.
  virtual bool key_is_valid(std::string_view key) const = 0;
  virtual std::optional<std::string> key_name(std::string_view key) const = 0;
  // Every other operation of kClusterOperations, by name: this build answers them unimplemented.
  virtual Refusal not_built(std::string_view operation) const = 0;
};

// The refusal of a budget for a device of a group (its group's administrator sets its hours):
// `device_hex` is the device's node id in lower-case hexadecimal. None when the device has no
// person entry, its person names no group, or the group it names no longer exists.
std::optional<Refusal> refusal_for_group_device(const consensus::state::Agreed& agreed, std::string_view device_hex);

// The node service's implementation; it holds the service for as long as the servers hold it.
std::shared_ptr<ClusterBackend> node_api_backend(std::shared_ptr<NodeService> service);

}  // namespace tavrin::service::node
