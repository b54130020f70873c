#pragma once
// The assistant's question as a one-shot call of the worker package: "tavrin_train.helper" "ask",
// the conversation on standard input, its key and settings only in the worker's environment.
// Blocks its thread for the worker's whole life.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "tavrin/common/error.hpp"

namespace tavrin::service::page::helper {

// The limit of a question, and how often the call looks at its worker. Callers other than tests
// keep the defaults.
struct CallLimits {
  std::chrono::milliseconds helper{600'000};
  std::chrono::milliseconds poll{50};
};

struct HelperAsk {
  std::string key;    // ANTHROPIC_API_KEY
  std::string mode;   // TAVRIN_HELPER_MODE: "advise" or "ask"
  std::string api;    // TAVRIN_API: the node's local address, empty when none
  std::string tools;  // TAVRIN_HELPER_TOOLS: the helper's tools file
  std::string body;
};
// The whole-output answer, or the error whose message the route answers with: the start's kind
// when the worker did not start, TimedOut past `limits.helper` (the worker is stopped with every
// process below it), Io when its input or output failed, Failed when it gave no answer.
Result<nlohmann::ordered_json> helper_ask_call(const std::filesystem::path& data_dir,
                                               const HelperAsk& ask, const CallLimits& limits = {});

}  // namespace tavrin::service::page::helper
