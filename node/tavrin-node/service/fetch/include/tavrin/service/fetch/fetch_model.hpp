#pragma once
// Before this device runs its windows of a plan's model, the store must hold their bytes: what it
// lacks is fetched from a member that holds the whole model, window by window, while the plan's
// run shows the fetch's progress.
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavrin/v1/plan.hpp"

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/service/fetch/parts.hpp"
#include "tavrin/store/window.hpp"
#include "tavrin/types/layer_window.hpp"
#include "tavrin/types/node_id.hpp"

namespace tavrin::service::fetch {

inline constexpr std::string_view kNoHolder = "no member holds the model to fetch it from";
inline constexpr std::string_view kModelNotHere = "the model is not on this device";
// A member whose process went (its port refuses), before or during a fetch from it.
inline constexpr std::string_view kHolderGone = "the member is gone (its port refuses)";
// How often a fetch asks whether its member's port refuses; each question waits kRefusalWait.
inline constexpr std::chrono::milliseconds kGoneCheckEvery{500};
// How old a member's telemetry may be for its holdings to count.
inline constexpr std::int64_t kFreshTelemetryMs = 5000;

// The members to fetch the model from, best first: those whose fresh telemetry shows a whole copy
// of it, then the plan's source unless its fresh telemetry shows only a part; ordered by the
// bandwidth of this device's link to them.
std::vector<NodeId> fetch_sources(const FetchParts& parts, const v1::PlacementPlan& plan,
                                  const Bytes& model_hash);

// How a window's fetch goes on once every member that holds the model failed it (one left, one
// sent bad bytes, one lacks the range): a new round over the holders after each pause in turn.
struct FetchRetry {
  std::vector<std::chrono::milliseconds> pauses{std::chrono::seconds(1), std::chrono::seconds(2),
                                                std::chrono::seconds(4)};
};

// Makes sure the store holds the model's header and the bytes of every window, fetching what is
// missing from the best source, then the next, (printing "tavrin: fetching layers {window} from
// {member}"), and gives the model's entry. Fails with the last source's failure, of the kind
// Unavailable, once `retry` is spent or once a newer plan replaces `plan` while it waits.
boost::asio::awaitable<Result<store::WindowedModel>> fetch_model_from_member(
    FetchParts parts, Bytes model_hash, std::vector<LayerWindow> windows, v1::PlacementPlan plan,
    FetchRetry retry = {});

}  // namespace tavrin::service::fetch
