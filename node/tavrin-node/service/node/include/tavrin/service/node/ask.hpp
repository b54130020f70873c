#pragma once
// The road of a question: the ask entry of the backend, the routing of a question to a head of
// the model's plan (one path, or several that vote), the head's side of the ask protocol, and the
// admission and run of a question on this device's head.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tavrin/v1/ask.hpp"
#include "tavrin/v1/plan.hpp"

#include "tavrin/api/step_channel.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/network/link.hpp"
#include "tavrin/service/node/backend.hpp"
#include "tavrin/service/runs/run_state.hpp"
#include "tavrin/types/node_id.hpp"

namespace tavrin::service::node {

class NodeService;

// A question's step channel: `AskResponse` steps, or a failure text as the last item.
using AskSteps = StepChannel<v1::AskResponse>;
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

// The Ask operation: routes the question in a task of its own; the stream reads on `reader`.
AskStream ask(std::shared_ptr<NodeService> service, v1::AskRequest request,
              boost::asio::any_io_executor reader);

// The task body of a question: routes it and sends a failure's text as the stream's last item.
boost::asio::awaitable<void> run_ask_task(std::shared_ptr<NodeService> service,
                                          v1::AskRequest request, AskSender steps,
                                          AskLimits limits = {});

// Routes a question: one path runs on a pool ring headed on this device when there is one (the
// fewest in flight, then the fastest), else streams the steps of a head of the current plan;
// several paths (at most 8) ask the plan's heads at once, vote, and send the plan's proof, the
// winning text and the counts.
boost::asio::awaitable<Result<void>> route_ask(std::shared_ptr<NodeService> service,
                                               v1::AskRequest request, AskSender steps,
                                               AskLimits limits = {});

// This device as a head: waits at most `wait` for the model's start to settle and gives the head
// entry, or the text that tells the asker why there is none (still starting, could not start, no
// head here). Both the ask protocol's acceptor and a question that this device asks of itself
// wait here.
using HeadWait = std::expected<std::shared_ptr<runs::HeadEntry>, std::string>;
boost::asio::awaitable<HeadWait> wait_for_head(NodeService& service,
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
// Asks one head (this device itself without the network) and collects the whole answer.
boost::asio::awaitable<Result<PathAnswer>> ask_head(std::shared_ptr<NodeService> service,
                                                    v1::AskRequest request, NodeId head,
                                                    AskLimits limits = {});

// The plan that ring `ring` follows (0: the cluster's plan) as the agreed state holds it; none on
// a device without the cluster log or when that ring has no plan.
std::optional<v1::PlacementPlan> agreed_ring_plan(const NodeService& service, std::uint32_t ring);

// The proof of the plan that ring `ring` follows (0: the cluster's plan), from the agreed state;
// none on a device without the cluster log or when that ring has no plan.
std::optional<v1::AskProof> ask_proof(const NodeService& service, std::uint32_t ring);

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
    std::shared_ptr<NodeService> service, NodeId asker, v1::AskRequest request, AskSender steps,
    std::shared_ptr<runs::HeadEntry> head, std::optional<std::string> model = std::nullopt);

// Publishes the plan that places nothing (StopModel).
boost::asio::awaitable<Answer<v1::StopModelResponse>> stop_model(
    std::shared_ptr<NodeService> service);

// The embeddings of texts by an embedding model of this device's store.
boost::asio::awaitable<Answer<Embedded>> embeddings(std::shared_ptr<NodeService> service,
                                                    std::string model,
                                                    std::vector<std::string> texts);

}  // namespace tavrin::service::node
