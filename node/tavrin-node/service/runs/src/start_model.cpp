// Starting a model: RunModel and the anchor's start, over one procedure that places a model of
// this device's store and submits the signed plan.
#include "tavrin/service/runs/start_model.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>

#include "tavrin/consensus/state/signing.hpp"
#include "tavrin/service/runs/on_pool.hpp"
#include "tavrin/service/runs/part.hpp"
#include "tavrin/store/model_store.hpp"

namespace tavrin::service::runs {
namespace cs = consensus::state;

namespace {

using StartFailed = std::unexpected<std::string>;

// Tokens for each conversation when the request leaves its context at 0. token_room multiplies it
// by the number of conversations, so four conversations at this default need room for 16384
// tokens.
constexpr std::uint32_t kStartContext = 4096;

// The model to start: the named one, or the only one the store holds.
std::expected<store::WindowedModel, std::string> model_to_start(const store::ModelStore& models,
                                                                const std::string& name) {
  // A given name is looked up directly, however many models the store holds. Only an empty name
  // leads to the tag list below, where the choice must be unambiguous.
  if (!name.empty()) {
    auto model = store::read_model_header(models, name);
    if (!model) return StartFailed(model.error().message);
    return std::move(*model);
  }
  auto tags = store::list_model_tags(models);
  if (!tags) return StartFailed(tags.error().message);
  if (tags->empty()) return StartFailed(std::string(kNoModelHere));
  if (tags->size() > 1) {
    std::vector<std::string> names;
    for (const auto& tag : *tags) names.push_back(tag.name);
    return StartFailed(fmt::format("this device holds {} models: name one ({})", tags->size(),
                                   fmt::join(names, ", ")));
  }
  // By hash: a name may read as another model's hash.
  auto model = store::read_model_header(models, tags->front().hash.hex());
  if (!model) return StartFailed(model.error().message);
  return std::move(*model);
}

// The mode as the objective number the planner's request carries. A mode other than the two tested
// here gets 0.
std::uint8_t start_goal(v1::PlanMode mode) {
  if (mode == v1::PLAN_MODE_EVERY_DEVICE) return 2;
  if (mode == v1::PLAN_MODE_THROUGHPUT) return 1;
  return 0;
}

}  // namespace

std::expected<std::uint8_t, std::string> requested_kv_cache(std::string_view text) {
  if (auto code = kv_cache_type_code(text)) return *code;
  return StartFailed(fmt::format("unknown KV cache type {}: f16, q8_0 or q4_0", text));
}

// The tokens that all conversations need together. The product is taken in 64 bits because it can
// pass 32: 65536 conversations of 65536 tokens make 4294967296, which would wrap to 0 and look
// like a tiny request. Here it is refused instead.
std::expected<std::uint32_t, std::string> token_room(std::uint32_t conversations,
                                                     std::uint32_t context) {
  const std::uint64_t room = std::uint64_t{conversations} * context;
  if (room > std::numeric_limits<std::uint32_t>::max())
    return StartFailed(std::string(kTooManyConversations));
  return static_cast<std::uint32_t>(room);
}

// Keeps the planner's order. A reason other than TooSmall is reported as "not_needed", so a new
// LeftOutReason needs its own case here.
std::vector<v1::LeftOutDevice> left_out_devices(std::span<const scheduler::LeftOut> left_out) {
  std::vector<v1::LeftOutDevice> out;
  out.reserve(left_out.size());
  for (const auto& l : left_out) {
    auto& device = out.emplace_back();
    device.node.emplace().ed25519_public_key.assign(l.node.bytes.begin(), l.node.bytes.end());
    device.reason = l.reason == scheduler::LeftOutReason::TooSmall ? "too_small" : "not_needed";
  }
  return out;
}

// Has three outcomes: an error when the store can't be asked, false when it has no such blob or
// only part of it, and true when the blob is complete. start_model words the first two differently
// for the caller.
Result<bool> model_data_complete(const store::ModelStore& store, const store::Hash& hash) {
  auto info = store.store->blob(hash);
  if (!info) return fail(info.error().kind, "the store: " + info.error().message);
  return *info && (*info)->complete;
}

// Runs its checks in order and returns the first failure as text. The log is written only after
// planning has succeeded, so a refusal before that leaves the cluster unchanged. Both arguments
// are taken by value because the coroutine still uses them after it has been suspended.
network::Task<std::expected<v1::RunModelResponse, std::string>> start_model(
    ModelStarts parts, v1::RunModelRequest request) {
  // 1. Computers only: they keep the cluster log.
  if (!parts.log) co_return StartFailed(std::string(kPhoneStartsNothing));
  // 2-3. The model, held whole.
  const auto models = parts.models;
  if (!models) co_return StartFailed(std::string(kNoModelHere));
  auto model = model_to_start(*models, request.model);
  if (!model) co_return StartFailed(std::move(model.error()));
  auto whole = model_data_complete(*models, model->hash);
  if (!whole) co_return StartFailed(whole.error().message);
  if (!*whole)
    co_return StartFailed(
        fmt::format("this device holds only part of {}: start it where all of it is", model->name));
  // 4-7. The plan's settings.
  const std::uint32_t context = request.context == 0 ? kStartContext : request.context;
  auto kv_type = requested_kv_cache(request.kv_cache);
  if (!kv_type) co_return StartFailed(std::move(kv_type.error()));
  auto log = parts.log;
  // One past every version this device knows: the log passes over a plan whose version it has
  // recorded already (the rings of a pool share the sequence).
  const std::uint64_t version = parts.highest_version(*log->applied()) + 1;
  // A request for 0 conversations counts as one, so the room is never 0 for that reason.
  const std::uint32_t conversations = std::max<std::uint32_t>(request.conversations, 1);
  auto room = token_room(conversations, context);
  if (!room) co_return StartFailed(std::move(room.error()));
  // 8. The planner's placement.
  planner::PlanRequest asked;
  // The planner gets the room for all conversations, not the context of one: 8 conversations of
  // 4096 tokens ask for 32768.
  asked.context = *room;
  asked.conversations = conversations;
  asked.mode = request.mode;
  asked.version = version;
  asked.kv_type = *kv_type;
  asked.objective = start_goal(request.mode);
  auto planning = parts.plan(*model, asked);
  auto built = co_await std::move(planning);
  // 9. Too many conversations for these devices: say how many they hold.
  if (!built) {
    // With a single conversation there is no smaller number to offer, so the planner's own error
    // is the answer.
    if (conversations > 1) {
      // The search holds its own copies of the model, the numbers and the request, so it does not
      // depend on this coroutine's variables. It takes the context of one conversation, besides
      // the total already in the request.
      std::function<Result<std::optional<std::uint32_t>>()> search =
          [fit = parts.largest_fit, model = *model, conversations, context,
           asked]() -> Result<std::optional<std::uint32_t>> {
        return fit(model, conversations, context, asked);
      };
      auto searching = on_pool<std::optional<std::uint32_t>>({}, std::move(search));
      auto searched = co_await std::move(searching);
      // A search that failed and one that found no number are treated alike: the caller then gets
      // the planner's first error.
      const std::optional<std::uint32_t> fits = searched ? *searched : std::nullopt;
      if (fits)
        co_return StartFailed(
            fmt::format("these devices hold {} conversations at once of {} tokens, not {}", *fits,
                        context, conversations));
    }
    co_return StartFailed(built.error().message);
  }
  // 10-11. Signed and written, unless the caller only asks what the plan would be.
  built->plan.standby_waits = request.standby_waits;
  if (!request.dry_run) {
    // The plan is encoded here, after standby_waits was set, so the signature covers that setting
    // too. A later change to the plan would not be in the signed bytes.
    auto command = cs::sign_plan(log->node_key(), built->plan.encode_to_bytes());
    if (auto refused = co_await log->write(std::move(command)))
      co_return StartFailed(std::move(*refused));
  }
  // 12. The answer.
  v1::RunModelResponse response;
  response.left_out = left_out_devices(built->left_out);
  // Seconds to milliseconds: 0.025 seconds per token is reported as 25.
  response.estimated_ms_per_token = static_cast<float>(built->seconds_per_token * 1000.0);
  // Moved last, once the plan has been encoded for the log and nothing below needs it.
  response.plan = std::move(built->plan);
  co_return response;
}

// The request from a user of the API: it checks the role, then hands over to start_model. An
// unreadable role is an internal error, a plain user is denied, and whatever start_model refuses
// becomes a failed precondition. A dry run needs the same role.
network::Task<api::Answer<v1::RunModelResponse>> run_model(ModelStarts parts,
                                                           v1::RunModelRequest request) {
  auto role = parts.role();
  if (!role)
    co_return std::unexpected(api::ApiError{role.error().message, api::ApiErrorKind::internal});
  if (*role == cs::Role::User)
    co_return std::unexpected(
        api::ApiError{std::string(kOnlyAnAdminStarts), api::ApiErrorKind::permission_denied});
  auto started = co_await start_model(std::move(parts), std::move(request));
  if (!started)
    co_return std::unexpected(
        api::ApiError{std::move(started.error()), api::ApiErrorKind::failed_precondition});
  co_return std::move(*started);
}

// The start without a role check, reporting to the error output instead of to a caller. last_wait
// is a reference kept across suspension, so the caller's string must outlive the task.
network::Task<void> anchor_start_model(ModelStarts parts, v1::RunModelRequest request,
                                       std::string& last_wait) {
  // Copied out first, because parts is moved into start_model on the next line.
  const core::Output output = parts.output;
  auto started = co_await start_model(std::move(parts), std::move(request));
  if (started) {
    output.to_errors("tavrin: the anchor started the cluster's model\n");
    co_return;
  }
  // Repeated tries that fail for the same reason print it once; a different reason is printed and
  // remembered.
  if (started.error() == last_wait) co_return;
  last_wait = started.error();
  output.to_errors(fmt::format("tavrin: the anchor waits for givers: {}\n", last_wait));
}

}  // namespace tavrin::service::runs
