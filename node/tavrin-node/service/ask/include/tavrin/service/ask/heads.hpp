#pragma once
// The heads that can answer a plan's questions, which of them to ask, and the count of questions
// this device has out to each head.
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "tavrin/v1/plan.hpp"
#include "tavrin/v1/telemetry.hpp"

#include "tavrin/common/encoding.hpp"
#include "tavrin/service/status/named.hpp"
#include "tavrin/types/node_id.hpp"

namespace tavrin::service::ask {

// "asking": the questions this device has out to each head; a head with none has no entry.
using AskingCounts = status::Named<std::map<NodeId, std::uint32_t>>;
// The asking side's own state: the count of questions out to each head, which the road counts
// and the re-planner reads (it applies a plan only while none is out). Built once; each road takes
// the handle.
class Asking {
 public:
  Asking() = default;
  Asking(const Asking&) = delete;
  Asking& operator=(const Asking&) = delete;

  std::shared_ptr<AskingCounts> counts() const { return counts_; }

 private:
  std::shared_ptr<AskingCounts> counts_ = std::make_shared<AskingCounts>("asking");
};
// "telemetry": the last telemetry of each member.
using TelemetryMap = status::Named<std::map<NodeId, v1::Telemetry>>;

// The node ids (as the plan holds them; a missing one is empty) that can answer a plan: none when
// it names an edge device, else the first stage's node, followed by every replica's node when the
// whole model sits in that one stage.
std::vector<Bytes> head_candidates(const v1::PlacementPlan& plan);
// The candidates that are valid node ids, in the same order.
std::vector<NodeId> plan_heads(const v1::PlacementPlan& plan);

// What the choice between heads looks at.
struct HeadLoad {
  std::uint32_t asking = 0;
  float cpu_load = 0;  // the largest finite float for a head without telemetry
};
HeadLoad head_load(const NodeId& head, const std::map<NodeId, v1::Telemetry>& telemetry,
                   const std::map<NodeId, std::uint32_t>& asking);
// Fewer questions out first; then the lower cpu_load in the IEEE total order.
std::weak_ordering compare_heads(const HeadLoad& a, const HeadLoad& b);

// The preferred head of the plan (of equals the earlier one), or none. Takes "telemetry", then
// "asking".
std::optional<NodeId> choose_head(const v1::PlacementPlan& plan, const TelemetryMap& telemetry,
                                  const AskingCounts& asking);

// One question out to a head, counted in "asking" until the token is dropped. The counts must
// outlive the token.
class AskingToken {
 public:
  AskingToken(AskingCounts& counts, NodeId head);
  AskingToken(AskingToken&& other) noexcept;
  AskingToken& operator=(AskingToken&&) = delete;
  AskingToken(const AskingToken&) = delete;
  ~AskingToken();
  const NodeId& head() const { return head_; }

 private:
  AskingCounts* counts_;
  NodeId head_;
};
AskingToken begin_asking(AskingCounts& counts, const NodeId& head);

}  // namespace tavrin::service::ask
