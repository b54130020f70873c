// The default answers of the ports' operations: what a device that lacks a family answers.
#include "tavrin/api/ports.hpp"

namespace tavrin::api {

// ---- ask ----

boost::asio::awaitable<AskStream> AskPort::ask(v1::AskRequest) {
  co_return co_await refused_stream<v1::AskResponse>(default_refusal(kNoModelHere));
}
Later<Embedded> AskPort::embeddings(std::string, std::vector<std::string>) {
  co_return std::unexpected(default_refusal(kNoEmbeddings));
}
boost::asio::awaitable<std::optional<std::vector<std::string>>> AskPort::search_knowledge(
    std::string, std::string) {
  co_return std::nullopt;
}

// ---- cluster ----

Later<v1::UpdateClusterResponse> ClusterPort::update_cluster(v1::UpdateClusterRequest) {
  co_return std::unexpected(default_refusal(kNoClusterYet));
}
Later<v1::SetPersonResponse> ClusterPort::set_person(v1::SetPersonRequest) {
  co_return std::unexpected(default_refusal(kNoClusterYet));
}
Later<v1::SetPolicyResponse> ClusterPort::set_policy(v1::SetPolicyRequest) {
  co_return std::unexpected(default_refusal(kNoClusterYet));
}
Later<v1::SetGroupResponse> ClusterPort::set_group(v1::SetGroupRequest) {
  co_return std::unexpected(default_refusal(kNoClusterYet));
}
Later<v1::SetApiNetworkResponse> ClusterPort::set_api_network(v1::SetApiNetworkRequest) {
  co_return std::unexpected(default_refusal(kNoClusterYet));
}
Later<v1::CreateKeyResponse> ClusterPort::create_key(v1::CreateKeyRequest) {
  co_return std::unexpected(default_refusal(kNoClusterYet));
}
Later<v1::RevokeKeyResponse> ClusterPort::revoke_key(v1::RevokeKeyRequest) {
  co_return std::unexpected(default_refusal(kNoClusterYet));
}
Later<v1::SaveRecoveryResponse> ClusterPort::save_recovery(v1::SaveRecoveryRequest) {
  co_return std::unexpected(default_refusal(kNoClusterYet));
}
Answer<v1::GetAuditResponse> ClusterPort::get_audit() {
  return std::unexpected(default_refusal(kNoClusterLog));
}
Answer<std::string> ClusterPort::audit_report() {
  return std::unexpected(default_refusal(kNoClusterLog));
}
Later<v1::GiveTokensResponse> ClusterPort::give_tokens(v1::GiveTokensRequest) {
  co_return std::unexpected(default_refusal(kNoClusterYet));
}
Later<v1::AskForMoreResponse> ClusterPort::ask_for_more(v1::AskForMoreRequest) {
  co_return std::unexpected(default_refusal(kNoClusterYet));
}
Later<v1::MeasureAllResponse> ClusterPort::measure_all() {
  co_return std::unexpected(default_refusal(kNoClusterYet));
}
Later<v1::DismissRequestResponse> ClusterPort::dismiss_request(v1::DismissRequestRequest) {
  co_return std::unexpected(default_refusal(kNoClusterYet));
}

// ---- joining ----

Answer<v1::CreateTicketResponse> JoiningPort::create_batch(v1::CreateBatchRequest) {
  return std::unexpected(default_refusal(kNoClusterYet));
}
Later<v1::OpenDoorResponse> JoiningPort::open_door(v1::OpenDoorRequest) {
  co_return std::unexpected(default_refusal(kNoClusterYet));
}
Later<v1::ListDoorsResponse> JoiningPort::list_doors() {
  co_return std::unexpected(default_refusal(kInClusterDoors));
}
Later<v1::KnockDoorResponse> JoiningPort::knock_door(v1::KnockDoorRequest) {
  co_return std::unexpected(default_refusal(kInClusterDoors));
}
Later<v1::CreateClusterResponse> JoiningPort::create_cluster(v1::CreateClusterRequest) {
  co_return std::unexpected(default_refusal(kInClusterAlready));
}
Later<v1::JoinPoolResponse> JoiningPort::join_pool(v1::JoinPoolRequest) {
  co_return std::unexpected(default_refusal(kInClusterAlready));
}
boost::asio::awaitable<JoinClusterStream> JoiningPort::join_cluster(v1::JoinClusterRequest) {
  co_return co_await refused_stream<v1::JoinClusterResponse>(default_refusal(kInClusterAlready));
}

// ---- models ----

Later<v1::RunModelResponse> ModelsPort::run_model(v1::RunModelRequest) {
  co_return std::unexpected(default_refusal(kNoClusterYet));
}
Later<v1::StopModelResponse> ModelsPort::stop_model() {
  co_return std::unexpected(default_refusal(kNoClusterYet));
}
Later<v1::ListModelsResponse> ModelsPort::list_models() { co_return v1::ListModelsResponse{}; }
Later<v1::FindModelFilesResponse> ModelsPort::find_model_files() {
  co_return v1::FindModelFilesResponse{};
}
boost::asio::awaitable<PullStream> ModelsPort::pull_model(v1::PullModelRequest, bool) {
  co_return co_await refused_stream<v1::PullModelResponse>(
      default_refusal(kNoDownloads, ApiErrorKind::unimplemented));
}

// ---- updates ----

std::optional<std::filesystem::path> UpdatesPort::update_installer(std::string_view,
                                                                   std::string_view) const {
  return std::nullopt;
}
Later<LoadedUpdate> UpdatesPort::load_update(std::string) {
  co_return std::unexpected(default_refusal(kNoClusterYet));
}
std::optional<std::filesystem::path> UpdatesPort::upload_folder() const { return std::nullopt; }
Later<LoadedUpdate> UpdatesPort::load_update_file(std::filesystem::path) {
  co_return std::unexpected(default_refusal(kNoClusterYet));
}
Later<v1::SendUpdateResponse> UpdatesPort::send_update(v1::SendUpdateRequest) {
  co_return std::unexpected(default_refusal(kNoClusterYet));
}
Later<v1::StopUpdateResponse> UpdatesPort::stop_update() {
  co_return std::unexpected(default_refusal(kNoClusterYet));
}

// ---- device ----

Later<v1::SetBudgetResponse> DevicePort::set_budget(v1::Budget) {
  co_return std::unexpected(default_refusal(kNoClusterYet));
}

boost::asio::awaitable<std::optional<RunningModel>> running_model_of(ClusterPort& cluster) {
  auto state = co_await cluster.get_cluster();
  if (!state || !state->cluster) co_return std::nullopt;
  const v1::PlacementPlan* chosen = nullptr;
  for (const auto& plan : state->cluster->plans) {
    if (plan.stages.empty()) continue;
    if (!chosen || plan.version >= chosen->version) chosen = &plan;
  }
  if (!chosen || !chosen->model) co_return std::nullopt;
  co_return RunningModel{chosen->model->name, chosen->context};
}

}  // namespace tavrin::api
