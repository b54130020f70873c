#pragma once
// `ClusterBackend`: the one interface through which the node's HTTP servers reach the node. Every
// request that needs the cluster becomes one call of one operation. Two implementers: the node
// service on a member, and the set-up backend on a device of no cluster yet. An operation that an
// implementer does not provide gives its default answer, a plain sentence about the device's state.
//
// No operation receives anything about the HTTP caller: an operation that needs rights checks
// them against the person of this device in the cluster's state.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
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

#include "tavrin/api/error.hpp"
#include "tavrin/api/step_channel.hpp"

namespace tavrin::api {

// The steps of a model pull, in order; a failed pull is the last item.
using PullStream = StepChannel<v1::PullModelResponse>::Stream;
// The steps of a join with a ticket: the symbols, then the cluster's name once joined; a failed
// join ends with its refusal.
using JoinClusterStream = StepChannel<v1::JoinClusterResponse>::Stream;
// The steps of a question's answer in order; a failed question ends with its text.
using AskStream = StepChannel<v1::AskResponse>::Stream;
// One vector for each text, in the texts' order.
using EmbeddingVectors = std::vector<std::vector<float>>;
// What an embedding answers: the model that made the vectors, the vectors, and the prompt tokens
// the texts came to.
struct Embedded {
  std::string model;
  EmbeddingVectors vectors;
  std::uint32_t prompt_tokens = 0;
};

// The cluster's events as they happen: one response for each thing the node learns from now on.
class WatchStream {
 public:
  virtual ~WatchStream() = default;
  // The next response, waiting for it; none once the node stopped.
  virtual boost::asio::awaitable<std::optional<v1::WatchClusterResponse>> next() = 0;
};

// A key of the cluster as the access guard checks it: its name, when it ends (Unix milliseconds;
// 0: never) and the addresses it may be used from (empty: anywhere).
struct ApiKeyRecord {
  std::string name;
  std::int64_t ends_ms = 0;
  std::vector<std::string> from;
  friend bool operator==(const ApiKeyRecord&, const ApiKeyRecord&) = default;
};

// What "/updates/load" reports of a loaded update.
struct LoadedUpdate {
  std::string version;
  std::string notes;
  std::uint64_t size = 0;
  std::vector<std::string> targets;
};

// The operations, in their order.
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

// The default refusals.
inline constexpr std::string_view kNoClusterYet = "this device belongs to no cluster yet";
inline constexpr std::string_view kNoClusterLog = "this device keeps no log of the cluster";
inline constexpr std::string_view kInClusterDoors = "this device is already in a cluster";
inline constexpr std::string_view kInClusterAlready = "this device belongs to a cluster already";
inline constexpr std::string_view kNoEmbeddings = "this device computes no embeddings";
inline constexpr std::string_view kNoDownloads = "this device downloads no models";
inline constexpr std::string_view kNoModelHere = "no model runs here";

class ClusterBackend {
 public:
  template <class T>
  using Later = boost::asio::awaitable<Answer<T>>;

  virtual ~ClusterBackend() = default;

  // Operations every backend provides.
  virtual Later<v1::GetClusterResponse> get_cluster() = 0;
  virtual boost::asio::awaitable<std::unique_ptr<WatchStream>> watch_cluster() = 0;
  // A ticket for one device (1 to 600 seconds), which replaces the open invitation.
  virtual Answer<v1::CreateTicketResponse> create_ticket(v1::CreateTicketRequest request) = 0;
  // The owner's answer to a joining device's symbols; `waited` is false when no join waited for it.
  virtual Answer<v1::AnswerJoinResponse> answer_join(v1::AnswerJoinRequest request) = 0;
  virtual Later<v1::RemoveMemberResponse> remove_member(v1::RemoveMemberRequest request) = 0;
  // This device's "/metrics" page; it cannot fail.
  virtual boost::asio::awaitable<std::string> metrics() = 0;
  // The built-in catalogue of models; it cannot fail.
  virtual v1::ListCatalogResponse list_catalog() = 0;
  // Whether a presented text is a key of the cluster (compared by its SHA-256), and the record of
  // the key it matches.
  virtual bool is_api_key(std::string_view key) const = 0;
  virtual std::optional<ApiKeyRecord> check_api_key(std::string_view key) const = 0;
  // A file of the update that this device offers, by its name and the version asked for.
  virtual std::optional<std::string> update_file(std::string_view name,
                                                 std::string_view version) const = 0;
  // Where an installer of the update lies, by the same name and version, for one that is read and
  // sent in pieces instead of whole; none for what `update_file` gives (a channel file, or a
  // backend that keeps no files).
  virtual std::optional<std::filesystem::path> update_installer(std::string_view name,
                                                                std::string_view version) const;
  // The documents of the data directory that shape the model-serving routes, as JSON texts: a
  // model's entry of the styles (the empty style when it has none), the feature switches, and the
  // model names.
  virtual std::string model_style(std::string_view model) const = 0;
  virtual std::string api_features() const = 0;
  virtual std::string model_names() const = 0;

  // Runs `work`, a call of the operations above that does not wait in a coroutine but may block
  // (a file of the data folder, a piece of an installer, a report to build), where it holds none
  // of the HTTP servers' threads, and resumes the caller on its own executor: two slow calls then
  // leave the servers free for every other caller. The default runs it in place, for a backend
  // whose calls never block.
  virtual boost::asio::awaitable<void> run_blocking(std::function<void()> work);

  // Operations with a default answer.
  virtual Later<v1::UpdateClusterResponse> update_cluster(v1::UpdateClusterRequest request);
  virtual Later<v1::SetPersonResponse> set_person(v1::SetPersonRequest request);
  virtual Later<v1::SetPolicyResponse> set_policy(v1::SetPolicyRequest request);
  virtual Later<v1::SetGroupResponse> set_group(v1::SetGroupRequest request);
  virtual Later<v1::SetApiNetworkResponse> set_api_network(v1::SetApiNetworkRequest request);
  // A code that lets many devices join within hours, into a device group.
  virtual Answer<v1::CreateTicketResponse> create_batch(v1::CreateBatchRequest request);
  // The answer carries the new key's text, shown this once.
  virtual Later<v1::CreateKeyResponse> create_key(v1::CreateKeyRequest request);
  virtual Later<v1::RevokeKeyResponse> revoke_key(v1::RevokeKeyRequest request);
  // The recovery file: the cluster key sealed with a password.
  virtual Later<v1::SaveRecoveryResponse> save_recovery(v1::SaveRecoveryRequest request);
  // An uploaded update file, unpacked and its signatures checked.
  virtual Later<LoadedUpdate> load_update(std::string file);
  // Where an upload of an update is kept as it arrives, on the disk it is checked on; none keeps
  // it in memory and hands it to `load_update`.
  virtual std::optional<std::filesystem::path> upload_folder() const;
  // The same for an upload kept in a file, which the operation may move away.
  virtual Later<LoadedUpdate> load_update_file(std::filesystem::path file);
  virtual Later<v1::SendUpdateResponse> send_update(v1::SendUpdateRequest request);
  virtual Later<v1::StopUpdateResponse> stop_update();
  // Opens the door for some minutes (0 closes it).
  virtual Later<v1::OpenDoorResponse> open_door(v1::OpenDoorRequest request);
  // The doors heard on the local network, and a knock at one for a ticket.
  virtual Later<v1::ListDoorsResponse> list_doors();
  virtual Later<v1::KnockDoorResponse> knock_door(v1::KnockDoorRequest request);
  // The cluster's audit entries and usage as CSV texts, and the audit report as PDF bytes.
  virtual Answer<v1::GetAuditResponse> get_audit();
  virtual Answer<std::string> audit_report();
  virtual Later<v1::GiveTokensResponse> give_tokens(v1::GiveTokensRequest request);
  virtual Later<v1::AskForMoreResponse> ask_for_more(v1::AskForMoreRequest request);
  virtual Later<v1::MeasureAllResponse> measure_all();
  virtual Later<v1::DismissRequestResponse> dismiss_request(v1::DismissRequestRequest request);
  // Becoming a member: a new cluster, a public pool, or a cluster by its ticket.
  virtual Later<v1::CreateClusterResponse> create_cluster(v1::CreateClusterRequest request);
  virtual Later<v1::JoinPoolResponse> join_pool(v1::JoinPoolRequest request);
  virtual boost::asio::awaitable<JoinClusterStream> join_cluster(v1::JoinClusterRequest request);
  // Replaces what this device gives the cluster.
  virtual Later<v1::SetBudgetResponse> set_budget(v1::Budget budget);
  // Places a model of this device's store on the cluster (a dry run only answers the plan).
  virtual Later<v1::RunModelResponse> run_model(v1::RunModelRequest request);
  // Publishes the plan that places nothing.
  virtual Later<v1::StopModelResponse> stop_model();
  virtual Later<v1::ListModelsResponse> list_models();
  virtual Later<v1::FindModelFilesResponse> find_model_files();
  // `from_this_computer`: the call carries no remote caller's identity.
  virtual boost::asio::awaitable<PullStream> pull_model(v1::PullModelRequest request,
                                                        bool from_this_computer);
  // The hits (JSON objects as texts) of a knowledge set of this device that answer a question; none
  // when the set is not on this device.
  virtual boost::asio::awaitable<std::optional<std::vector<std::string>>> search_knowledge(
      std::string set, std::string question);
  // The texts' embeddings by an embedding model of this device (`model` empty: the first one).
  virtual Later<Embedded> embeddings(std::string model, std::vector<std::string> texts);
  // A question to the cluster's model: it runs in a task of its own; the stream is returned at
  // once.
  virtual boost::asio::awaitable<AskStream> ask(v1::AskRequest request);
};

// A stream whose only item is `error`; it wakes on the executor of the coroutine that makes it.
template <class T>
boost::asio::awaitable<typename StepChannel<T>::Stream> refused_stream(ApiError error) {
  auto [sender, stream] = StepChannel<T>::make(co_await boost::asio::this_coro::executor);
  sender.fail(std::move(error));
  co_return std::move(stream);
}

}  // namespace tavrin::api
