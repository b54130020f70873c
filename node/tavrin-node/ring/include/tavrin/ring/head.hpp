#pragma once
// The head of a ring: the node that holds layer 0 and the output head. It turns a prompt into
// tokens, runs its first window in prefill chunks, sends the hidden states around the ring,
// samples from the logits that come back and sends the next step, until the answer is done. A
// head that holds the whole model answers without a ring.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/common/error.hpp"
#include "tavrin/common/watch.hpp"
#include "tavrin/engine_host/operations.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/ring/acceptor.hpp"
#include "tavrin/ring/cells.hpp"
#include "tavrin/ring/context.hpp"
#include "tavrin/ring/groups.hpp"
#include "tavrin/ring/head_core.hpp"
#include "tavrin/ring/links.hpp"
#include "tavrin/ring/plan.hpp"
#include "tavrin/ring/routes.hpp"
#include "tavrin/ring/speculation.hpp"
#include "tavrin/ring/task.hpp"

namespace tavrin::ring {

inline constexpr std::chrono::seconds kRingSilence{300};

// Where the answer's text goes as it grows: each non-empty piece; false asks to stop.
using AnswerSink = std::function<bool(std::string_view piece)>;

struct HeadResult {
  std::vector<std::int32_t> tokens;
  std::string text;
  std::chrono::nanoseconds first_token{0};
  std::chrono::nanoseconds longest_gap{0};
  std::optional<std::chrono::nanoseconds> average_gap;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t kept = 0;
  // Tokens guessed ahead and sent around the ring, and how many of them the ring confirmed.
  std::uint64_t guessed = 0;
  std::uint64_t confirmed = 0;
};

// The node's endpoint with the queue of ring connections that it accepts.
struct EndpointBundle {
  std::shared_ptr<network::Endpoint> endpoint;
  std::shared_ptr<ConnectionQueue> connections;
  std::optional<TaskGroup>
      accepting;  // the loop that fills `connections`; cancelled when the bundle goes
};

using DepartureWatch = WatchSender<std::optional<NodeId>>;

// The head's handle on its ring, shared by all its requests.
struct RingHandle {
  RingContextPtr context;
  RingSettings settings;
  RingPeers peers;
  std::shared_ptr<EndpointBundle> endpoint;
  std::shared_ptr<RoutesMap> routes = std::make_shared<RoutesMap>();
  std::shared_ptr<DepartureWatch> departures;     // written by the frame router
  WatchReceiver<std::optional<NodeId>> departed;  // every request reads a copy
  std::shared_ptr<HeadCaches> caches;
  // What the head learnt of its drafts; every request reads and adds to it.
  std::shared_ptr<SharedSpeculation> speculation = std::make_shared<SharedSpeculation>();
  // The answers past their prompts in up to as many groups as the ring has stages.
  std::shared_ptr<AnswerGroups> groups;
  // The head's background work on the endpoint's executor (where its requests run too): the
  // acceptor, the frame router, the statistics line and the undo of dropped requests. Cancelled
  // when the handle goes.
  std::optional<TaskGroup> tasks;
};
using RingHandlePtr = std::shared_ptr<RingHandle>;

// The ring's peers as the links use them, from the settings.
RingPeers ring_peers(const RingSettings& settings);

// Checks the head's windows and builds its handle; starts the head's acceptor and frame router on
// the endpoint's executor, owned by the handle. Keep switch on, fork switch off.
[[nodiscard]] Result<RingHandlePtr> check_window_plan(RingContextPtr context,
                                                      const RingSettings& settings,
                                                      std::shared_ptr<EndpointBundle> endpoint);

// Every window of the ring can cut its caches back.
bool all_caches_can_be_cut(const RingHandle& handle);
// Sets the fork switch from what the windows can do: a kept conversation may be forked into a new
// request where every window can cut its cache back (the service, once it checked the plan).
void allow_forks_where_caches_cut(RingHandle& handle);
std::uint32_t request_context_limit(const RingHandle& handle);

// These are coroutines: with g++ 12, an argument built in the co_await expression itself from
// braces or a lambda is destroyed twice, so callers pass named values.

// One prompt around the ring (the head window at index `head_window`).
[[nodiscard]] Task<Result<HeadResult>> run_head_generation(
    RingHandlePtr handle, std::size_t head_window, std::string prompt, SamplingSettings sampling,
    std::uint32_t max_tokens, bool add_special, bool keep, AnswerSink sink, AskerScope asker);
// One prompt on a head that holds the whole model.
[[nodiscard]] Task<Result<HeadResult>> generate_on_head(RingHandlePtr handle,
                                                        std::size_t head_window, std::string prompt,
                                                        SamplingSettings sampling,
                                                        std::uint32_t max_tokens, bool add_special,
                                                        AnswerSink sink, AskerScope asker);
// Chooses the loop: the whole model on the head, or the ring (run once more without reusing a
// kept cache when a node lost it).
[[nodiscard]] Task<Result<HeadResult>> answer_on_head(RingHandlePtr handle, std::string prompt,
                                                      SamplingSettings sampling,
                                                      std::uint32_t max_tokens, bool add_special,
                                                      AnswerSink sink, AskerScope asker);

}  // namespace tavrin::ring
