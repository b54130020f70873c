#pragma once
// The dialect backend with a knowledge set and an embedding model, and helpers that read the
// OpenAI-style answers with their per-run ids and times put to fixed values.
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "dialect_backend.hpp"
#include "tavrin/api/dialects/openai.hpp"

namespace tavrin::api::testing {

class OpenaiBackend : public DialectBackend {
 public:
  // Knowledge sets by name, each its hits as texts.
  std::map<std::string, std::vector<std::string>> knowledge;
  std::vector<std::pair<std::string, std::string>> searches;
  // What embeddings answer; every call recorded.
  Answer<Embedded> embedded = Embedded{"nomic", {{1.0f}}, 4};
  std::vector<std::pair<std::string, std::vector<std::string>>> embedding_calls;

  boost::asio::awaitable<std::optional<std::vector<std::string>>> search_knowledge(
      std::string set, std::string question) override {
    searches.emplace_back(set, question);
    auto it = knowledge.find(set);
    if (it == knowledge.end()) co_return std::nullopt;
    co_return it->second;
  }
  Later<Embedded> embeddings(std::string model, std::vector<std::string> texts) override {
    embedding_calls.emplace_back(std::move(model), std::move(texts));
    co_return embedded;
  }
};

inline std::shared_ptr<OpenaiBackend> openai_backend() { return std::make_shared<OpenaiBackend>(); }

inline Answered openai_post(const std::shared_ptr<OpenaiBackend>& backend, std::string path,
                            std::string body) {
  return model_call(backend, model_request(http::verb::post, std::move(path), std::move(body)));
}

// Answer ids, call ids and times differ per run: they read "ID", "CALL" and 0 here.
inline std::string fixed(std::string text) {
  static const std::regex answer_id(R"re("id":"(chatcmpl|cmpl)-[0-9a-f]+")re");
  static const std::regex call_id(R"re("id":"call_[0-9a-f]+")re");
  static const std::regex created(R"re("created":[0-9]+)re");
  text = std::regex_replace(text, answer_id, R"("id":"ID")");
  text = std::regex_replace(text, call_id, R"("id":"CALL")");
  return std::regex_replace(text, created, R"("created":0)");
}

}  // namespace tavrin::api::testing
