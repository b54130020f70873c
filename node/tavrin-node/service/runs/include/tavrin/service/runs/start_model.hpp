#pragma once
// Starting and stopping a model: the procedure that picks a model of this device's store, lets
// the planner place it on the members and submits the signed plan to the cluster log; the control
// API's RunModel, which lets administrators and developers call it; the anchor's call, which says a
// failure that repeats only once; and StopModel, whose plan places nothing. Nothing starts on the
// device here: the members apply the plan once the log has committed it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavrin/v1/plan.hpp"
#include "tavrin/v1/service.hpp"

#include "tavrin/api/ports.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/consensus/state/records.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/scheduler/types.hpp"
#include "tavrin/service/core/command_log.hpp"
#include "tavrin/service/core/output.hpp"
#include "tavrin/service/planner/planner.hpp"
#include "tavrin/store/model_store.hpp"

namespace tavrin::service::runs {

// The refusals of the procedure, in its order.
inline constexpr std::string_view kPhoneStartsNothing =
    "a phone follows the cluster's plan: start a model from one of its computers";
inline constexpr std::string_view kNoModelHere =
    "this device holds no model: add one first (tavrin-node model add)";
inline constexpr std::string_view kTooManyConversations = "too many conversations at once";
inline constexpr std::string_view kOnlyAnAdminStarts = "only an admin starts a model";

// What starting and stopping a model work with: the cluster log (none on a phone) and how long a
// stop waits to see its plan applied, the model store, the service's lines, and as callables the
// steps that belong to other concerns (this device's role and its administrator's right, the
// cluster key's presence, the highest plan version known here, and the planner's passes over the
// service's views).
struct ModelStarts {
  std::shared_ptr<core::CommandLog> log;  // none: this device does not run the log
  std::chrono::milliseconds apply_wait{10'000};
  std::shared_ptr<store::ModelStore> models;  // none: this device has no model store
  core::Output output;
  std::function<Result<consensus::state::Role>()> role;
  std::function<Result<bool>()> is_admin;
  std::function<bool()> has_cluster_key;
  // The highest plan version that this device knows besides the agreed state's.
  std::function<std::uint64_t(const consensus::state::Agreed&)> highest_version;
  // One planning pass, off the service's loop.
  std::function<boost::asio::awaitable<Result<planner::BuiltPlan>>(store::WindowedModel,
                                                                   planner::PlanRequest)>
      plan;
  // The largest count of conversations below `conversations` whose plan fits; it blocks.
  std::function<std::optional<std::uint32_t>(const store::WindowedModel&,
                                             std::uint32_t conversations, std::uint32_t context,
                                             planner::PlanRequest)>
      largest_fit;
};

// The cache type code of a request's kv_cache text ("" and "f16" 0, "q8" and "q8_0" 1, "q4" and
// "q4_0" 2, compared exactly); any other text is refused with the sentence that names the choices.
std::expected<std::uint8_t, std::string> requested_kv_cache(std::string_view text);

// The token room of `conversations` conversations of `context` tokens each; refused when it does
// not fit in 32 bits.
std::expected<std::uint32_t, std::string> token_room(std::uint32_t conversations,
                                                     std::uint32_t context);

// The devices a plan leaves out, as the control API shows them: "too_small" for a device that
// cannot hold its part, "not_needed" for one the plan did without.
std::vector<v1::LeftOutDevice> left_out_devices(std::span<const scheduler::LeftOut> left_out);

// Whether the store holds every byte of the model's file; failures read "the store: <cause>".
[[nodiscard]] Result<bool> model_data_complete(const store::ModelStore& store,
                                               const store::Hash& hash);

// Picks the model (the named one, or the only one of the store), checks that the store holds all
// of it, places it with the planner and, unless it is a dry run, signs the plan and writes it to
// the cluster log. Fails with the sentence for the person.
network::Task<std::expected<v1::RunModelResponse, std::string>> start_model(
    ModelStarts parts, v1::RunModelRequest request);

// The control API's RunModel: refused to a device whose role is User ("permission_denied");
// failures of the procedure are "failed_precondition".
network::Task<api::Answer<v1::RunModelResponse>> run_model(ModelStarts parts,
                                                           v1::RunModelRequest request);

// The anchor's round: the procedure without the role check. Its lines go to the error stream; a
// failure is said only when its text differs from `last_wait`, which keeps the last one.
network::Task<void> anchor_start_model(ModelStarts parts, v1::RunModelRequest request,
                                       std::string& last_wait);

// StopModel: publishes the plan that places nothing, one version past every plan known here, and
// answers once this device's state shows it taken.
boost::asio::awaitable<api::Answer<v1::StopModelResponse>> stop_model(ModelStarts parts);

}  // namespace tavrin::service::runs
