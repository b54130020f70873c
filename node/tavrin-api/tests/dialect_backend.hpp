#pragma once
// The two ports the dialects take, for their tests: a cluster that runs a model of a given name,
// the serving documents as JSON texts a test sets, and questions answered from a queue of
// scripted answers (each its text pieces and final counts, or a refusal), every question recorded.
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_ports.hpp"
#include "http_calls.hpp"
#include "tavrin/api/model_router.hpp"

namespace tavrin::api::testing {

struct ScriptedAnswer {
  std::vector<std::string> pieces;
  std::uint32_t prompt_tokens = 5;
  std::uint32_t generated_tokens = 3;
  float ttft_ms = 12.5f;
  // Queued steps sent before the first piece, each with its number ahead.
  std::vector<std::uint32_t> queued;
  // Sent in place of the final step when set.
  std::optional<ApiError> error;
  // No final step at all: the stream just ends.
  bool unfinished = false;
};

inline ScriptedAnswer text_answer(std::string text, std::uint32_t generated = 3) {
  ScriptedAnswer a;
  a.pieces.push_back(std::move(text));
  a.generated_tokens = generated;
  return a;
}

class DialectBackend : public AskPort, public ModelNamesPort {
 public:
  // None: no plan has a stage.
  std::optional<std::string> running = "Model-A";
  // The running plan's context in tokens (0: the plan says none).
  std::uint32_t context = 0;
  std::string names_json = "{}";
  std::string style_json = "{}";
  std::string features_json = "{}";
  // Answered in order; an empty queue answers "ok" with the default counts.
  std::deque<ScriptedAnswer> answers;
  mutable std::vector<std::string> styles_asked;
  // When set, a question's answer stays open: the test sends its steps through `held` itself.
  bool hold_answer = false;
  std::optional<StepChannel<v1::AskResponse>::Sender> held;
  std::vector<v1::AskRequest> asks;

  // Read from a cluster's state whose one plan runs the model, as the node reads it.
  boost::asio::awaitable<std::optional<RunningModel>> running_model() override {
    FakeCluster cluster;
    if (running) {
      v1::PlacementPlan plan;
      plan.version = 3;
      plan.model.ensure().name = *running;
      plan.context = context;
      plan.stages.emplace_back();
      cluster.plans.push_back(std::move(plan));
    }
    co_return co_await running_model_of(cluster);
  }
  std::string model_style(std::string_view model) const override {
    styles_asked.emplace_back(model);
    return style_json;
  }
  std::string api_features() const override { return features_json; }
  std::string model_names() const override { return names_json; }

  boost::asio::awaitable<AskStream> ask(v1::AskRequest request) override {
    asks.push_back(std::move(request));
    if (hold_answer) {
      auto [sender, stream] =
          StepChannel<v1::AskResponse>::make(co_await boost::asio::this_coro::executor);
      held.emplace(std::move(sender));
      co_return std::move(stream);
    }
    ScriptedAnswer a = answers.empty() ? text_answer("ok") : std::move(answers.front());
    if (!answers.empty()) answers.pop_front();
    auto [sender, stream] =
        StepChannel<v1::AskResponse>::make(co_await boost::asio::this_coro::executor);
    for (auto ahead : a.queued) {
      v1::AskResponse step;
      step.set_queued().ahead = ahead;
      sender.send(std::move(step));
    }
    for (auto& piece : a.pieces) {
      v1::AskResponse step;
      step.set_piece(std::move(piece));
      sender.send(std::move(step));
    }
    if (a.error) {
      sender.fail(*a.error);
    } else if (!a.unfinished) {
      v1::AskResponse step;
      auto& done = step.set_done();
      done.prompt_tokens = a.prompt_tokens;
      done.generated_tokens = a.generated_tokens;
      done.ttft_ms = a.ttft_ms;
      sender.send(std::move(step));
    }
    co_return std::move(stream);
  }
};

// A JSON request to the model-serving router, as a client on this computer sends it.
inline Request model_request(http::verb method, std::string target, std::string body = {}) {
  Request r = make_request(method, std::move(target), std::move(body), "application/json");
  r.caller.is_local = true;
  return r;
}

// The model-serving router's handler for a request (the layers included).
inline Answered model_call(const std::shared_ptr<DialectBackend>& backend, Request request) {
  Router router = model_api_router(ports_of(backend));
  auto match = router.match(request.message.method(), request.message.target());
  request.params = match.params;
  return answer(match.handler, std::move(request));
}

}  // namespace tavrin::api::testing
