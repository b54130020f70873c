#pragma once
// The road of a question: the Ask entry, the routing of a question to a head of the model's plan
// (one path, or several that vote), the head's side of the ask protocol, and the admission and run
// of a question on this device's head. Each part takes the handles of the service it reads.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tavrin/v1/ask.hpp"
#include "tavrin/v1/plan.hpp"

#include "tavrin/api/ask_port.hpp"
#include "tavrin/api/step_channel.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/consensus/state/agreed.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/network/link.hpp"
#include "tavrin/service/ask/heads.hpp"
#include "tavrin/service/ask/pool_heads.hpp"
#include "tavrin/service/core/device_facts.hpp"
#include "tavrin/service/core/log_access.hpp"
#include "tavrin/service/core/peers.hpp"
#include "tavrin/service/core/plan_board.hpp"
#include "tavrin/service/runs/head_run.hpp"
#include "tavrin/service/runs/run_state.hpp"
#include "tavrin/service/status/named.hpp"
#include "tavrin/types/node_id.hpp"

namespace tavrin::service::ask {

// A question's step channel: `AskResponse` steps, or a failure text as the last item.
using AskSteps = api::StepChannel<v1::AskResponse>;
using AskSender = AskSteps::Sender;

// The time limits of a question's road. A head that dies or stops mid-answer is seen by the QUIC
// idle time-out of the asker's connection, watched as closely as the ring's own links (keep-alives
// every 300 ms, gone after 2 s of silence), so that the answer ends about as soon as the ring's
// would; a member that keeps its connection alive but says nothing is bounded by `quiet` on the
// asking side and by `question` and `close_wait` on the head.
struct AskLimits {
  std::chrono::milliseconds head_wait = runs::kHeadWait;  // for the model's start on the head
  std::chrono::milliseconds quiet =
      std::chrono::minutes(5);  // the asker: the longest silence between frames
  std::chrono::milliseconds question =
      std::chrono::seconds(30);  // the head: for the stream and its question
  std::chrono::milliseconds close_wait =
      std::chrono::seconds(30);  // the head: for the asker's close after an answer
  std::chrono::milliseconds refusal_close = std::chrono::seconds(5);  // ... after a refusal
  // The head: questions of other members it takes at once, those waiting for the ring included;
  // one more is refused with kAtCapacity.
  std::size_t most_questions = 256;
  network::TransportSettings transport = network::link_transport_settings();
};

// The close that ends a normal exchange, sent by the asker.
inline constexpr std::string_view kAnswered = "answered";
// What a question is told when the head has no room for it now (a refusal of kind unavailable:
// the asker may try again soon); a head says it by closing the connection with kCloseBusy.
inline constexpr std::string_view kAtCapacity =
    "the cluster is answering as many questions as it can: try again in a moment";

// The tokens of answered questions not yet written to the cluster log.
using SpentTokens = status::Named<std::vector<consensus::state::Spent>>;

// What admission reads and writes: the asker's rights in the agreed state, the model of the plan
// followed, the cluster the device belongs to, and the list the spent tokens join.
struct Admission {
  core::LogAccess log;
  core::PlanBoard plans;
  core::DeviceFacts device;
  std::shared_ptr<SpentTokens> spent;
};

// This device as a head: its run, and the admission of the questions put to it.
struct HeadSide {
  runs::HeadRun run;
  Admission admission;
};

// The asking side: this device's own head, the peers that carry a question to another head, the
// pool rings headed here, the members' telemetry and the questions out to each head.
struct AskRoad {
  HeadSide head;
  core::Peers peers;
  std::shared_ptr<PoolHeads> pool;
  std::shared_ptr<const TelemetryMap> telemetry;
  std::shared_ptr<AskingCounts> asking;
  boost::asio::any_io_executor executor;  // where a question's task runs
};

// The Ask operation: routes the question in a task of its own; the stream reads on `reader`.
api::AskStream ask(AskRoad road, v1::AskRequest request, boost::asio::any_io_executor reader);

// The task body of a question: routes it and sends a failure's text as the stream's last item.
boost::asio::awaitable<void> run_ask_task(AskRoad road, v1::AskRequest request, AskSender steps,
                                          AskLimits limits = {});

// Routes a question: one path runs on a pool ring headed on this device when there is one (the
// fewest in flight, then the fastest), else streams the steps of a head of the current plan;
// several paths (at most 8) ask the plan's heads at once, vote, and send the plan's proof, the
// winning text and the counts. A head elsewhere that a newer plan no longer names before it sent
// anything is left at once, as a paused or lost head answers nothing, and the question (or the
// path) goes to the new plan's head.
boost::asio::awaitable<Result<void>> route_ask(AskRoad road, v1::AskRequest request,
                                               AskSender steps, AskLimits limits = {});

// This device as a head: waits at most `wait` for the model's start to settle and gives the head
// entry, or the text that tells the asker why there is none (still starting, could not start, no
// head here). Both the ask protocol's acceptor and a question that this device asks of itself
// wait here.
using HeadWait = std::expected<std::shared_ptr<runs::HeadEntry>, std::string>;
boost::asio::awaitable<HeadWait> wait_for_head(runs::HeadRun run,
                                               std::chrono::milliseconds wait = runs::kHeadWait);

// Asks a head over "tavrin/ask/1" and sends its steps, unchanged, to `steps` until the Done step,
// the end of the head's answer or a reader that left; then closes with "answered". The head's
// error text, an answer that ended without Done, a head that died or stayed quiet longer than
// `limits.quiet`: the failure, with a text for the person who asked; a head (or its endpoint)
// without room for the question: ErrorKind::Capacity with kAtCapacity.
boost::asio::awaitable<Result<void>> ask_remote(network::Endpoint& endpoint, network::NodeAddr head,
                                                v1::AskRequest request, AskSender steps,
                                                AskLimits limits = {});

// One path's whole answer: its text and the head's final counts (none when no Done step came).
struct PathAnswer {
  std::string text;
  std::optional<v1::AskDone> done;
};
// Asks one head (this device itself without the network) and collects the whole answer; a head
// elsewhere that the plan stops naming before it sent anything is left at once, unavailable.
boost::asio::awaitable<Result<PathAnswer>> ask_head(AskRoad road, v1::AskRequest request,
                                                    NodeId head, AskLimits limits = {});

// The plan that ring `ring` follows (0: the cluster's plan) as the agreed state holds it; none on
// a device without the cluster log or when that ring has no plan.
std::optional<v1::PlacementPlan> agreed_ring_plan(const core::LogAccess& log, std::uint32_t ring);

// The proof of the plan that ring `ring` follows (0: the cluster's plan), from the agreed state;
// none on a device without the cluster log or when that ring has no plan.
std::optional<v1::AskProof> ask_proof(const core::LogAccess& log, std::uint32_t ring);

// What one answered question came to: the tokens charged (prompt plus generated) and the tokens
// generated.
struct AskCharge {
  std::uint64_t charged = 0;
  std::uint64_t generated = 0;
};

// Admits one question on a head of this device (the asker's key, tokens and rights against one
// copy of the agreed state), runs it on the head and records the tokens it spent; gives what it
// charged or the refusal or run failure, whose text goes to the asker. `model` is the model the
// ring runs (none: the model of the cluster's plan). The steps go to `steps`, which is dropped on
// every way out.
boost::asio::awaitable<Result<AskCharge>> admit_ask(
    Admission admission, NodeId asker, v1::AskRequest request, AskSender steps,
    std::shared_ptr<runs::HeadEntry> head, std::optional<std::string> model = std::nullopt);

// "tavrin/ask/1" on the head: one question per connection, read, waited for the model on this
// device, admitted and run, its steps streamed back as frames (or one error text). Beyond
// `limits.most_questions` served at once (counted in `taking`, which each question holds while
// it is served), a question is refused with kAtCapacity.
boost::asio::awaitable<Result<void>> answer_question(
    HeadSide head, network::Connection connection, AskLimits limits,
    std::shared_ptr<std::atomic<std::size_t>> taking);

}  // namespace tavrin::service::ask
