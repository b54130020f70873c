// What the service system tests that run a model share: a question asked through the backend and
// read to its end, and a plan stage's node.
#pragma once

#include <optional>
#include <string>

#include "tavrin/service/root/ports.hpp"
#include "tavrin/service/runs/part.hpp"

namespace tavrin::service::root::system_test {

struct Asked {
  std::string text;
  std::optional<v1::AskDone> done;
  std::optional<std::string> error;
  bool answered() const { return done && !error; }
  std::string what() const { return error ? "error: " + *error : "text: " + text; }
};

// One path, greedy: the pieces joined, the done step, the last error.
inline network::Task<Asked> ask(api::AskPort& api, const std::string& prompt,
                                std::uint32_t max_tokens) {
  v1::AskRequest r;
  r.prompt = prompt;
  r.max_tokens = max_tokens;
  r.paths = 1;
  AskStream stream = co_await api.ask(std::move(r));
  Asked a;
  while (auto item = co_await stream.next()) {
    if (!*item) {
      a.error = item->error().message;
      continue;
    }
    if (const auto* piece = (*item)->piece())
      a.text += *piece;
    else if (const auto* done = (*item)->done())
      a.done = *done;
  }
  co_return a;
}

inline std::optional<NodeId> node_of(const v1::Stage& s) {
  return s.node ? runs::plan_node_id(*s.node) : std::nullopt;
}

}  // namespace tavrin::service::root::system_test
