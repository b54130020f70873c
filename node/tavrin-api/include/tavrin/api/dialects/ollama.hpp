#pragma once
// The Ollama-style model-serving routes: "/api/version", "/api/tags", "/api/chat", "/api/generate"
// and "/api/embed". A chat or generate body becomes one question for the running model (with its
// serving style applied); the answer goes back whole as one JSON object or, unless the client
// says "stream": false, as newline-delimited JSON, one object per line.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/api/dialects/shared.hpp"
#include "tavrin/api/http.hpp"

namespace tavrin::api {

Router ollama_router(ApiState state);

// Answers carry the text under "message" (chat) or "response" (generate).
enum class OllamaForm { chat, generate };

inline constexpr std::string_view kOllamaStreamType = "application/x-ndjson";

// {"error": message} with the status, as JSON.
Response ollama_error(unsigned status, std::string_view message);

// ----- Reading requests -----

// The question's settings from "options": num_predict, temperature, seed and stop.
v1::AskRequest read_ollama_options(const Json& body);
// True when the body names its own temperature: a non-null top-level "temperature", or any value
// (null included) at "/options/temperature". The model's style then keeps its temperature.
bool asks_own_temperature(const Json& body);
// The chat's "messages" into the question, or the 400 refusal's sentence.
std::optional<std::string> read_ollama_chat(const Json& body, v1::AskRequest& question);
// The generate body's "prompt" (and "system") into the question, or the refusal's sentence.
std::optional<std::string> read_ollama_generate(const Json& body, v1::AskRequest& question);

// ----- Answers -----

// What the final object adds: the counts, the time per output token, the question's token limit
// (0: the default of 256) and the nanoseconds since the question was asked.
struct OllamaFinal {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t generated_tokens = 0;
  float tpot_ms = 0;
  std::uint32_t max_tokens = 0;
  std::uint64_t total_duration_ns = 0;
  // JSON-mode answers report no generation time.
  bool no_eval_duration = false;
};

// "length" when the generated tokens reached the limit (256 when the limit is 0), else "stop".
std::string_view done_reason(std::uint32_t generated_tokens, std::uint32_t max_tokens);
// generated × tpot_ms × 1e6, cut toward zero; 0 for a negative or NaN product, saturating above.
std::uint64_t eval_duration_ns(std::uint32_t generated_tokens, float tpot_ms);

// One answer object: a piece when `final` is none, else the final object. `calls` go into the
// chat message's "tool_calls" when there are any. `created_at` as `answer_time_text` writes it.
Json ollama_answer_object(OllamaForm form, std::string_view model, std::string_view text,
                          const std::optional<OllamaFinal>& final, std::string_view created_at,
                          const std::vector<ToolCall>& calls = {});

// "YYYY-MM-DDTHH:MM:SSZ" of a moment in whole seconds (UTC); a moment before 1970 counts as
// 1970-01-01T00:00:00Z. Without an argument, the system clock now.
std::string answer_time_text(std::chrono::system_clock::time_point at);
std::string answer_time_text();

// What every line of one streamed answer shares.
struct OllamaStream {
  OllamaForm form = OllamaForm::chat;
  std::string model;
  std::uint32_t max_tokens = 0;
};

// The line (compact JSON + "\n") of one step of the answer stream: a piece gives a piece object,
// the final step the final object with empty text, an error {"done": true, "error": message};
// proofs and queue places give none. `elapsed_ns` is the time since the question was asked.
std::optional<std::string> ollama_stream_line(const OllamaStream& stream,
                                              const Answer<v1::AskResponse>& step,
                                              std::string_view created_at,
                                              std::uint64_t elapsed_ns);

}  // namespace tavrin::api
