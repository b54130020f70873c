#pragma once
// Starting a model: the procedure that picks a model of this device's store, lets the planner
// place it on the members and submits the signed plan to the cluster log; the control API's
// RunModel, which lets administrators and developers call it; and the anchor's call, which says a
// failure that repeats only once. Nothing starts on the device here: the members apply the plan
// once the log has committed it.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tavrin/v1/plan.hpp"
#include "tavrin/v1/service.hpp"

#include "tavrin/common/error.hpp"
#include "tavrin/consensus/state/records.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/scheduler/types.hpp"
#include "tavrin/service/node/ports.hpp"

namespace tavrin::service::node {

class NodeService;

// The refusals of the procedure, in its order.
inline constexpr std::string_view kPhoneStartsNothing =
    "a phone follows the cluster's plan: start a model from one of its computers";
inline constexpr std::string_view kNoModelHere =
    "this device holds no model: add one first (tavrin-node model add)";
inline constexpr std::string_view kTooManyConversations = "too many conversations at once";
inline constexpr std::string_view kOnlyAnAdminStarts = "only an admin starts a model";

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

// This device's role: its person's on a computer (an administrator's by its token when it has no
// person record); on a device without the log, Admin when its own token carries the right, else
// User. An error only when that token does not read.
Result<consensus::state::Role> device_role(const NodeService& service);

// Picks the model (the named one, or the only one of the store), checks that the store holds all
// of it, places it with the planner and, unless it is a dry run, signs the plan and writes it to
// the cluster log. Fails with the sentence for the person.
network::Task<std::expected<v1::RunModelResponse, std::string>> start_model(
    std::shared_ptr<NodeService> service, v1::RunModelRequest request);

// The control API's RunModel: refused to a device whose role is User ("permission_denied");
// failures of the procedure are "failed_precondition".
network::Task<Answer<v1::RunModelResponse>> run_model(std::shared_ptr<NodeService> service,
                                                      v1::RunModelRequest request);

// The anchor's round: the procedure without the role check. Its lines go to standard error; a
// failure is printed only when its text differs from `last_wait`, which keeps the last one.
network::Task<void> anchor_start_model(std::shared_ptr<NodeService> service,
                                       v1::RunModelRequest request, std::string& last_wait);

}  // namespace tavrin::service::node
