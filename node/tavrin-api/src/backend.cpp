// The default answers of the backend's operations.
#include "tavrin/api/backend.hpp"

namespace tavrin::api {
namespace {

// Copies the sentence into the error, so a caller may pass a view. The default kind suits an
// operation that cannot run in the present state; pull_model passes its own kind.
ApiError refusal(std::string_view text, ApiErrorKind kind = ApiErrorKind::failed_precondition) {
  return ApiError{std::string(text), kind};
}

}  // namespace

using B = ClusterBackend;

// Runs the work inline, so the awaiting thread is held until it returns and an exception from it
// reaches whoever awaits. As with other Asio awaitables, nothing runs before the call is awaited
// or spawned.
boost::asio::awaitable<void> B::run_blocking(std::function<void()> work) {
  work();
  co_return;
}
// Both arguments are ignored: an empty optional is the answer whatever is asked for.
std::optional<std::filesystem::path> B::update_installer(std::string_view, std::string_view) const {
  return std::nullopt;
}
// The refusal is the coroutine's result, not an exception, so a caller has to look at the answer
// after awaiting it. The request is dropped unread: its contents cannot change the answer.
B::Later<v1::UpdateClusterResponse> B::update_cluster(v1::UpdateClusterRequest) {
  co_return std::unexpected(refusal(kNoClusterYet));
}
B::Later<v1::SetPersonResponse> B::set_person(v1::SetPersonRequest) {
  co_return std::unexpected(refusal(kNoClusterYet));
}
B::Later<v1::SetPolicyResponse> B::set_policy(v1::SetPolicyRequest) {
  co_return std::unexpected(refusal(kNoClusterYet));
}
B::Later<v1::SetGroupResponse> B::set_group(v1::SetGroupRequest) {
  co_return std::unexpected(refusal(kNoClusterYet));
}
B::Later<v1::SetApiNetworkResponse> B::set_api_network(v1::SetApiNetworkRequest) {
  co_return std::unexpected(refusal(kNoClusterYet));
}
// Unlike create_key and its neighbours, this is no coroutine: the refusal is there as soon as the
// call returns, with nothing to await.
Answer<v1::CreateTicketResponse> B::create_batch(v1::CreateBatchRequest) {
  return std::unexpected(refusal(kNoClusterYet));
}
B::Later<v1::CreateKeyResponse> B::create_key(v1::CreateKeyRequest) {
  co_return std::unexpected(refusal(kNoClusterYet));
}
B::Later<v1::RevokeKeyResponse> B::revoke_key(v1::RevokeKeyRequest) {
  co_return std::unexpected(refusal(kNoClusterYet));
}
B::Later<v1::SaveRecoveryResponse> B::save_recovery(v1::SaveRecoveryRequest) {
  co_return std::unexpected(refusal(kNoClusterYet));
}
B::Later<LoadedUpdate> B::load_update(std::string) {
  co_return std::unexpected(refusal(kNoClusterYet));
}
// Without a folder, the route for /updates/load in control_routes.cpp gets no to_file, so an
// upload is not written to a file as it arrives.
std::optional<std::filesystem::path> B::upload_folder() const { return std::nullopt; }
B::Later<LoadedUpdate> B::load_update_file(std::filesystem::path) {
  co_return std::unexpected(refusal(kNoClusterYet));
}
B::Later<v1::SendUpdateResponse> B::send_update(v1::SendUpdateRequest) {
  co_return std::unexpected(refusal(kNoClusterYet));
}
B::Later<v1::StopUpdateResponse> B::stop_update() {
  co_return std::unexpected(refusal(kNoClusterYet));
}
B::Later<v1::OpenDoorResponse> B::open_door(v1::OpenDoorRequest) {
  co_return std::unexpected(refusal(kNoClusterYet));
}
B::Later<v1::ListDoorsResponse> B::list_doors() {
  co_return std::unexpected(refusal(kInClusterDoors));
}
B::Later<v1::KnockDoorResponse> B::knock_door(v1::KnockDoorRequest) {
  co_return std::unexpected(refusal(kInClusterDoors));
}
// The log's two readers answer at once, without a coroutine, and with a sentence of their own.
Answer<v1::GetAuditResponse> B::get_audit() { return std::unexpected(refusal(kNoClusterLog)); }
Answer<std::string> B::audit_report() { return std::unexpected(refusal(kNoClusterLog)); }
B::Later<v1::GiveTokensResponse> B::give_tokens(v1::GiveTokensRequest) {
  co_return std::unexpected(refusal(kNoClusterYet));
}
B::Later<v1::AskForMoreResponse> B::ask_for_more(v1::AskForMoreRequest) {
  co_return std::unexpected(refusal(kNoClusterYet));
}
B::Later<v1::MeasureAllResponse> B::measure_all() {
  co_return std::unexpected(refusal(kNoClusterYet));
}
B::Later<v1::DismissRequestResponse> B::dismiss_request(v1::DismissRequestRequest) {
  co_return std::unexpected(refusal(kNoClusterYet));
}
// Creating and joining refuse with the opposite reason to the operations above. A backend
// therefore overrides what its own state allows and inherits a fitting refusal for the rest.
B::Later<v1::CreateClusterResponse> B::create_cluster(v1::CreateClusterRequest) {
  co_return std::unexpected(refusal(kInClusterAlready));
}
B::Later<v1::JoinPoolResponse> B::join_pool(v1::JoinPoolRequest) {
  co_return std::unexpected(refusal(kInClusterAlready));
}
// The return type has no place for an error beside the stream, so the refusal has to travel inside
// the stream that refused_stream makes.
boost::asio::awaitable<JoinClusterStream> B::join_cluster(v1::JoinClusterRequest) {
  co_return co_await refused_stream<v1::JoinClusterResponse>(refusal(kInClusterAlready));
}
B::Later<v1::SetBudgetResponse> B::set_budget(v1::Budget) {
  co_return std::unexpected(refusal(kNoClusterYet));
}
B::Later<v1::RunModelResponse> B::run_model(v1::RunModelRequest) {
  co_return std::unexpected(refusal(kNoClusterYet));
}
B::Later<v1::StopModelResponse> B::stop_model() {
  co_return std::unexpected(refusal(kNoClusterYet));
}
// An empty list is a success: the caller sees no models, not a refusal.
B::Later<v1::ListModelsResponse> B::list_models() { co_return v1::ListModelsResponse{}; }
B::Later<v1::FindModelFilesResponse> B::find_model_files() {
  co_return v1::FindModelFilesResponse{};
}
// The kind is unimplemented here, unlike the other refusals, because no change of state would make
// this default succeed.
boost::asio::awaitable<PullStream> B::pull_model(v1::PullModelRequest, bool) {
  co_return co_await refused_stream<v1::PullModelResponse>(
      refusal(kNoDownloads, ApiErrorKind::unimplemented));
}
// The empty optional is distinct from a present but empty vector, so a caller can tell "no search"
// from "nothing found".
boost::asio::awaitable<std::optional<std::vector<std::string>>> B::search_knowledge(std::string,
                                                                                    std::string) {
  co_return std::nullopt;
}
B::Later<Embedded> B::embeddings(std::string, std::vector<std::string>) {
  co_return std::unexpected(refusal(kNoEmbeddings));
}
boost::asio::awaitable<AskStream> B::ask(v1::AskRequest) {
  co_return co_await refused_stream<v1::AskResponse>(refusal(kNoModelHere));
}

}  // namespace tavrin::api
