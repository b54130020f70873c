// StopModel: the cluster's next plan places nothing.
#include <algorithm>
#include <chrono>

#include "tavrin/consensus/state/signing.hpp"
#include "tavrin/network/run.hpp"
#include "tavrin/service/runs/start_model.hpp"

namespace tavrin::service::runs {
namespace cs = consensus::state;

namespace {

constexpr std::string_view kOnlyAnAdmin = "only an admin stops the model";
constexpr std::string_view kPhoneFollows =
    "a phone follows the cluster's plan: stop the model from a computer";

// Whether the agreed state took the plan of `version` as its main plan.
bool took_main_plan(const cs::Agreed& agreed, std::uint64_t version) {
  if (!agreed.plan || !agreed.known_plans.contains(version)) return false;
  auto main = v1::PlacementPlan::decode(*agreed.plan);
  return main && main->version >= version;
}

}  // namespace

boost::asio::awaitable<api::Answer<v1::StopModelResponse>> stop_model(ModelStarts parts) {
  using api::ApiErrorKind;
  auto refuse = [](std::string_view text, ApiErrorKind kind) {
    return std::unexpected(api::ApiError{std::string(text), kind});
  };
  // 1. The cluster key, and (beyond it) an administrator's right on this device.
  if (!parts.has_cluster_key()) co_return refuse(kOnlyAnAdmin, ApiErrorKind::permission_denied);
  // 2. Computers only.
  if (!parts.log) co_return refuse(kPhoneFollows, ApiErrorKind::failed_precondition);
  auto admin = parts.is_admin();
  if (!admin) co_return refuse(admin.error().message, ApiErrorKind::internal);
  if (!*admin) co_return refuse(kOnlyAnAdmin, ApiErrorKind::permission_denied);
  // 3-4. The plan that places nothing, one version past every plan known here, so that the
  // cluster state cannot pass it over as one it already holds.
  auto log = parts.log;
  v1::PlacementPlan stop;
  stop.version = parts.highest_version(*log->applied()) + 1;
  // 5. Signed by this node and written to the log.
  auto command = cs::sign_plan(log->node_key(), stop.encode_to_bytes());
  if (auto refused = co_await log->write(std::move(command)))
    co_return refuse(*refused, ApiErrorKind::failed_precondition);
  // 6. Answered once this device's state shows the plan taken.
  const auto deadline = std::chrono::steady_clock::now() + parts.apply_wait;
  while (!took_main_plan(*log->applied(), stop.version)) {
    if (std::chrono::steady_clock::now() >= deadline)
      co_return refuse("the cluster did not take the stop: try again",
                       ApiErrorKind::failed_precondition);
    co_await network::sleep_for(std::chrono::milliseconds(50));
  }
  co_return v1::StopModelResponse{};
}

}  // namespace tavrin::service::runs
