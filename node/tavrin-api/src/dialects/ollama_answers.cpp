// The Ollama-style answer objects and the lines of a streamed answer.
#include "tavrin/api/dialects/ollama.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>

#include <fmt/format.h>

#include "tavrin/api/dialects/tools.hpp"

namespace tavrin::api {

Response ollama_error(unsigned status, std::string_view message) {
  return Response::text(status, "application/json", compact(Json{{"error", message}}));
}

std::string answer_time_text(std::chrono::system_clock::time_point at) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count();
  const std::time_t t = seconds < 0 ? 0 : static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string answer_time_text() { return answer_time_text(std::chrono::system_clock::now()); }

std::string_view done_reason(std::uint32_t generated_tokens, std::uint32_t max_tokens) {
  const std::uint32_t limit = max_tokens == 0 ? 256 : max_tokens;
  return generated_tokens >= limit ? "length" : "stop";
}

std::uint64_t eval_duration_ns(std::uint32_t generated_tokens, float tpot_ms) {
  const double product = double(generated_tokens) * double(tpot_ms) * 1'000'000.0;
  if (std::isnan(product) || product <= 0) return 0;
  // 2^64: every double at or above it is out of range.
  if (product >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(product);
}

Json ollama_answer_object(OllamaForm form, std::string_view model, std::string_view text,
                          const std::optional<OllamaFinal>& final, std::string_view created_at,
                          const std::vector<ToolCall>& calls) {
  Json out;
  out["created_at"] = created_at;
  out["done"] = final.has_value();
  out["model"] = model;
  if (form == OllamaForm::chat) {
    Json message{{"content", text}, {"role", "assistant"}};
    if (!calls.empty()) message["tool_calls"] = ollama_tool_calls(calls);
    out["message"] = std::move(message);
  } else {
    out["response"] = text;
  }
  if (final) {
    out["done_reason"] = done_reason(final->generated_tokens, final->max_tokens);
    out["eval_count"] = final->generated_tokens;
    out["eval_duration"] =
        final->no_eval_duration ? 0 : eval_duration_ns(final->generated_tokens, final->tpot_ms);
    out["prompt_eval_count"] = final->prompt_tokens;
    out["total_duration"] = final->total_duration_ns;
  }
  return out;
}

std::optional<std::string> ollama_stream_line(const OllamaStream& stream,
                                              const Answer<v1::AskResponse>& step,
                                              std::string_view created_at,
                                              std::uint64_t elapsed_ns) {
  // The last line of an answer that cannot go on: its error, and done, as every last line says.
  if (!step) return compact(Json{{"done", true}, {"error", step.error().message}}) + "\n";
  if (const auto* piece = step->piece())
    return compact(
               ollama_answer_object(stream.form, stream.model, *piece, std::nullopt, created_at)) +
           "\n";
  if (const auto* done = step->done()) {
    OllamaFinal final{done->prompt_tokens, done->generated_tokens, done->tpot_ms, stream.max_tokens,
                      elapsed_ns};
    return compact(ollama_answer_object(stream.form, stream.model, "", final, created_at)) + "\n";
  }
  return std::nullopt;
}

}  // namespace tavrin::api
